/*
 * Checks a gzip-compressed tar archive while its bytes come in, without writing anything to disk.
 * ArchiveCheck::feed inflates each chunk into a fixed buffer, counts the unpacked bytes against a
 * limit and passes them to TarCheck, which gathers 512-byte headers, checks names and links and
 * skips the member data. Chunks may be cut anywhere, since both layers keep their position between
 * calls. Call feed for the bytes in order and then finish, which alone can tell that the stream
 * was complete. The first failure sticks and is returned by every later call.
 */
#include "update/archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pallwick::update {

namespace {

// Tar text fields end at a NUL or, when full, at the field's width, so the length has to be
// bounded by n.
std::string field(const char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(p, len);
}

// Leading blanks and NULs are skipped and reading stops at the first byte that is no octal digit,
// so an empty field gives 0. "0000644" gives 6 * 64 + 4 * 8 + 4 = 420. No path returns an error,
// which is why take_header can dereference the result directly.
Result<std::uint64_t> octal(const char* p, size_t n) {
    if (static_cast<unsigned char>(p[0]) & 0x80) {  // base-256 form
        std::uint64_t v = 0;
        for (size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
        return v;
    }
    std::uint64_t v = 0;
    size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
    return v;
}

// The path's steps with "." dropped; nullopt when a ".." would leave the top.
std::optional<std::vector<std::string>> resolve(const std::vector<std::string>& base, const std::string& rel) {
    // Steps are applied from left to right and the top is tested at each "..", so a detour counts
    // even if the end lies inside: from an empty base, "a/../../b" pushes a, pops it and fails at
    // the second "..".
    std::vector<std::string> steps = base;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string s = rel.substr(start, end - start);
        if (s == "..") {
            if (steps.empty()) return std::nullopt;
            steps.pop_back();
        } else if (!s.empty() && s != ".") {
            steps.push_back(s);
        }
        start = end + 1;
    }
    return steps;
}

// Judges one member by its name, type and link target alone. Types not listed in the switch, such
// as plain files and folders, pass once their name does.
Result<void> check_member(const std::string& name, char type, const std::string& link) {
    auto refuse = [&](const std::string& why) { return err("Eintrag " + name + ": " + why); };
    if (name.empty()) return refuse("leerer Name");
    if (name.front() == '/') return refuse("absoluter Pfad");
    std::vector<std::string> steps;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string s = name.substr(start, end - start);
        // Refused anywhere in a name, even in "a/../b", which would stay inside; links are
        // resolved instead, because a relative target often needs "..".
        if (s == "..") return refuse("enthält \"..\"");
        if (!s.empty() && s != ".") steps.push_back(s);
        start = end + 1;
    }
    switch (type) {
        case '3': case '4': return refuse("Geräte-Eintrag");
        case '6': return refuse("FIFO-Eintrag");
        case '1':  // hard link: the target is a name inside the archive
            if (link.empty() || link.front() == '/' || !resolve({}, link)) return refuse("Link führt nach außen");
            break;
        case '2': {  // symbolic link: resolved from the link's own folder
            if (link.empty() || link.front() == '/') return refuse("Link führt nach außen");
            // The link's own name is dropped to get its folder. For "app/lib/x" the base is app,
            // lib: the target "../bin/y" resolves to app/bin/y, while "../../../y" climbs past the
            // top and is refused. A name like "." has no steps, and end() - 1 must not be formed
            // then.
            std::vector<std::string> dir(steps.begin(), steps.empty() ? steps.end() : steps.end() - 1);
            if (!resolve(dir, link)) return refuse("Link führt nach außen");
            break;
        }
        default: break;
    }
    return ok();
}

// "len key=value\n" records of a pax header.
void pax_records(std::string_view data, std::string& path, std::string& linkpath) {
    while (!data.empty()) {
        size_t sp = data.find(' ');
        if (sp == std::string_view::npos) return;
        // The length counts the whole record, with its own digits, the blank and the line end: "14
        // path=a/b.c\n" is 2 + 1 + 10 + 1 = 14 bytes.
        size_t len = 0;
        for (char c : data.substr(0, sp)) {
            if (c < '0' || c > '9') return;
            len = len * 10 + static_cast<size_t>(c - '0');
        }
        // A length that does not reach past the blank would make the subtraction below wrap
        // around, and one of 0 would keep the loop from moving on. A malformed record ends the
        // reading; values found before it stay.
        if (len <= sp || len > data.size()) return;
        std::string_view rec = data.substr(sp + 1, len - sp - 1);
        if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
        size_t eq = rec.find('=');
        if (eq != std::string_view::npos) {
            auto key = rec.substr(0, eq);
            auto value = std::string(rec.substr(eq + 1));
            if (key == "path") path = value;
            if (key == "linkpath") linkpath = value;
        }
        data.remove_prefix(len);
    }
}

// The tar stream, block by block, as it leaves the decompressor: headers
// are checked, member data is passed over without being kept.
class TarCheck {
public:
    Result<void> feed(std::string_view data) {
        while (!data.empty() && !ended_) {
            // Two states alternate: while skip_ is above 0 the bytes belong to a member's data,
            // otherwise they fill the next header. Either may be spread over several calls.
            if (skip_ > 0) {
                size_t n = static_cast<size_t>(std::min<std::uint64_t>(skip_, data.size()));
                // Long names and pax data are kept on the way past, but only meta_left_ bytes of
                // them; the padding up to the block end is skipped.
                if (meta_left_ > 0) {
                    size_t m = static_cast<size_t>(std::min<std::uint64_t>(meta_left_, n));
                    meta_.append(data.substr(0, m));
                    meta_left_ -= m;
                }
                skip_ -= n;
                data.remove_prefix(n);
                if (skip_ == 0 && meta_type_) PW_TRY(end_meta());
                continue;
            }
            size_t n = std::min(data.size(), size_t{512} - header_.size());
            header_.append(data.substr(0, n));
            data.remove_prefix(n);
            if (header_.size() == 512) {
                PW_TRY(take_header());
                header_.clear();
            }
        }
        return ok();
    }

    // Only an all-zero block sets ended_, so a stream that stops before one is refused even if its
    // last member is whole.
    Result<void> finish() const {
        if (!ended_) return err("Archiv endet mitten in einem Eintrag");
        return ok();
    }

private:
    // GNU long names and pax headers are small; a larger one is refused
    // rather than kept in memory.
    static constexpr std::uint64_t kMaxMeta = std::uint64_t{1} << 20;

    Result<void> take_header() {
        const char* h = header_.data();
        bool zero = true;
        for (int i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
        if (zero) {  // end of archive
            ended_ = true;
            return ok();
        }
        std::uint32_t sum = 0;
        // The checksum field itself, bytes 148 to 155, counts as eight blanks, because the sum was
        // formed before it was filled in.
        for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        auto want = static_cast<std::uint32_t>(*octal(h + 148, 8));
        if (sum != want) return err("Archiv beschädigt (Prüfsumme eines Kopfes falsch)");
        auto size = *octal(h + 124, 12);
        char type = h[156];
        // Keeps the rounding below from overflowing.
        if (size > (std::uint64_t{1} << 62)) return err("Archiv beschädigt (Größe eines Eintrags unmöglich)");
        // Data is padded to whole blocks: 1000 bytes give (1000 + 511) / 512 = 2 blocks, so 1024
        // bytes are passed over. Size 0 stays 0.
        skip_ = (size + 511) / 512 * 512;

        if (type == 'L' || type == 'K' || type == 'x') {
            if (size > kMaxMeta) return err("Archiv beschädigt (Kopfdaten größer als 1 MiB)");
            meta_type_ = type;
            meta_.clear();
            meta_left_ = size;
            // With no data to pass, feed would not reach its own call of end_meta.
            if (skip_ == 0) return end_meta();
            return ok();
        }
        // Returns before the pending long names are used up, so they still apply to the next real
        // member.
        if (type == 'g') return ok();

        std::string name = field(h, 100);
        std::string prefix = field(h + 345, 155);
        if (std::string(h + 257, 5) == "ustar" && !prefix.empty()) name = prefix + "/" + name;
        std::string link = field(h + 157, 100);
        // Later lines win: a GNU long name replaces the header's name, and a pax path replaces
        // both. The same order holds for links.
        if (!long_name_.empty()) name = long_name_;
        if (!pax_path_.empty()) name = pax_path_;
        if (!long_link_.empty()) link = long_link_;
        if (!pax_link_.empty()) link = pax_link_;
        // These values belong to one member; left in place, they would rename the one after it.
        long_name_.clear(), long_link_.clear(), pax_path_.clear(), pax_link_.clear();
        return check_member(name, type, link);
    }

    Result<void> end_meta() {
        if (meta_type_ == 'L') long_name_ = field(meta_.data(), meta_.size());
        if (meta_type_ == 'K') long_link_ = field(meta_.data(), meta_.size());
        if (meta_type_ == 'x') pax_records(meta_, pax_path_, pax_link_);
        meta_type_ = 0;
        meta_.clear();
        return ok();
    }

    // Bytes of the header being gathered, at most 512; empty between headers.
    std::string header_;
    std::uint64_t skip_ = 0;  // data and padding of the current member still to pass
    char meta_type_ = 0;      // 'L', 'K' or 'x' while its data comes in
    std::string meta_;
    std::uint64_t meta_left_ = 0;
    bool ended_ = false;
    std::string long_name_, long_link_, pax_path_, pax_link_;
};

}  // namespace

// Held behind a pointer, so the z_stream keeps its address; zlib's inner state points back to it.
struct ArchiveCheck::Impl {
    z_stream z{};
    bool z_ready = false;
    bool member_ended = false;  // the last gzip member is complete
    std::uint64_t max_unpacked = 0;
    std::uint64_t unpacked = 0;
    std::optional<std::string> failure;
    TarCheck tar;

    ~Impl() {
        if (z_ready) inflateEnd(&z);
    }
};

ArchiveCheck::ArchiveCheck(std::uint64_t max_unpacked) : impl_(std::make_unique<Impl>()) {
    impl_->max_unpacked = max_unpacked;
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer. A constructor
    // cannot return a Result, so a failed start is stored for feed and finish to report.
    if (inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK)
        impl_->z_ready = true;
    else
        impl_->failure = "zlib konnte nicht starten";
}

ArchiveCheck::~ArchiveCheck() = default;

Result<void> ArchiveCheck::feed(std::string_view gzip_bytes) {
    Impl& d = *impl_;
    if (d.failure) return err(*d.failure);
    auto fail = [&](std::string text) -> Result<void> {
        d.failure = text;
        return err(std::move(text));
    };
    z_stream& z = d.z;
    static_assert(sizeof(uInt) >= 4);
    while (!gzip_bytes.empty()) {
        // zlib counts its input in a uInt, so very large input goes in pieces of at most 1 GiB.
        size_t take = std::min<size_t>(gzip_bytes.size(), 1u << 30);
        if (d.member_ended) {  // a further gzip member follows
            inflateReset(&z);
            d.member_ended = false;
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip_bytes.data()));
        z.avail_in = static_cast<uInt>(take);
        char buf[1 << 16];
        while (true) {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            uInt before = z.avail_in;
            int rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, which is normal once the input
            // is used up.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return fail("gzip-Daten beschädigt oder unvollständig");
            size_t produced = sizeof buf - z.avail_out;
            // unpacked never exceeds max_unpacked, so the subtraction cannot wrap. With a limit of
            // 100 and 90 already counted, 10 more bytes pass and 11 fail, before the tar check
            // sees them.
            if (produced > d.max_unpacked - d.unpacked)
                return fail("Archiv entpackt größer als " + size_text(d.max_unpacked));
            d.unpacked += produced;
            if (auto r = d.tar.feed(std::string_view(buf, produced)); !r.ok()) return fail(r.error());
            if (rc == Z_STREAM_END) {
                d.member_ended = true;
                // At the end of the input the flag stays set, which is what finish looks for.
                // Bytes left over must start another gzip member, so inflating begins afresh.
                if (z.avail_in == 0) break;
                inflateReset(&z);
                d.member_ended = false;
                continue;
            }
            // Input used up is not enough to stop, as zlib may still hold output that did not fit
            // into buf; only a call that neither reads nor writes ends the loop.
            if (produced == 0 && z.avail_in == before) break;  // needs more input
        }
        gzip_bytes.remove_prefix(take);
    }
    return ok();
}

Result<void> ArchiveCheck::finish() {
    Impl& d = *impl_;
    if (d.failure) return err(*d.failure);
    // Also catches an archive of which no byte was ever fed.
    if (!d.member_ended) return err("gzip-Daten beschädigt oder unvollständig");
    return d.tar.finish();
}

// The one-call form for an archive already in memory; an archive that unpacks to exactly
// max_unpacked bytes is still accepted.
Result<void> check_archive(std::string_view gzip_bytes, std::uint64_t max_unpacked) {
    ArchiveCheck check(max_unpacked);
    PW_TRY(check.feed(gzip_bytes));
    return check.finish();
}

}  // namespace pallwick::update
