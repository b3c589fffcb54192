#include "update/archive.hpp"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pallwick::update {

namespace {

Result<std::string> gunzip(std::string_view in) {
    std::string out;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return err("zlib konnte nicht starten");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    int rc = Z_OK;
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            inflateReset(&z);  // a further gzip member
            continue;
        }
        if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return err("gzip-Daten beschädigt oder unvollständig");
    return out;
}

std::string field(const char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(p, len);
}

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

Result<void> check_member(const std::string& name, char type, const std::string& link) {
    auto refuse = [&](const std::string& why) { return err("Eintrag " + name + ": " + why); };
    if (name.empty()) return refuse("leerer Name");
    if (name.front() == '/') return refuse("absoluter Pfad");
    std::vector<std::string> steps;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string s = name.substr(start, end - start);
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
        size_t len = 0;
        for (char c : data.substr(0, sp)) {
            if (c < '0' || c > '9') return;
            len = len * 10 + static_cast<size_t>(c - '0');
        }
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

}  // namespace

Result<void> check_archive(std::string_view gzip_bytes) {
    auto tar = gunzip(gzip_bytes);
    if (!tar.ok()) return std::move(tar).take_error();
    std::string_view t = *tar;
    std::string long_name, long_link, pax_path, pax_link;
    size_t pos = 0;
    while (true) {
        if (pos + 512 > t.size()) return err("Archiv endet mitten in einem Eintrag");
        const char* h = t.data() + pos;
        bool zero = true;
        for (int i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
        if (zero) break;  // end of archive
        std::uint32_t sum = 0, want = 0;
        for (int i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        want = static_cast<std::uint32_t>(*octal(h + 148, 8));
        if (sum != want) return err("Archiv beschädigt (Prüfsumme eines Kopfes falsch)");
        auto size = *octal(h + 124, 12);
        char type = h[156];
        pos += 512;
        if (size > t.size() - pos) return err("Archiv endet mitten in einem Eintrag");
        std::string_view data = t.substr(pos, size);
        pos += (size + 511) / 512 * 512;

        if (type == 'L') { long_name = field(data.data(), data.size()); continue; }
        if (type == 'K') { long_link = field(data.data(), data.size()); continue; }
        if (type == 'x') { pax_records(data, pax_path, pax_link); continue; }
        if (type == 'g') continue;

        std::string name = field(h, 100);
        std::string prefix = field(h + 345, 155);
        if (std::string(h + 257, 5) == "ustar" && !prefix.empty()) name = prefix + "/" + name;
        std::string link = field(h + 157, 100);
        if (!long_name.empty()) name = long_name;
        if (!pax_path.empty()) name = pax_path;
        if (!long_link.empty()) link = long_link;
        if (!pax_link.empty()) link = pax_link;
        long_name.clear(), long_link.clear(), pax_path.clear(), pax_link.clear();
        PW_TRY(check_member(name, type, link));
    }
    return ok();
}

}  // namespace pallwick::update
