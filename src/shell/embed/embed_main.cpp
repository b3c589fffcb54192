// Build-time tool: compresses every file of the built page with Brotli and
// writes the sources of the embedded file table.
//
//   pallwick_embed <page-dir> <out-dir>
//
// Writes <out-dir>/assets.bin (all compressed files, back to back),
// assets_blob.cpp (pulls assets.bin into the object file with .incbin, so
// the compiler never parses the bytes) and assets_table.cpp (the sorted
// table and the page's Content-Security-Policy).
#include "shell/embed/page_scan.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pallwick::shell::embed;

namespace {

struct File {
    std::string url;  // "/index.html"
    fs::path source;
    std::string packed;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read {}", p.string()));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view data) {
    auto tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) throw std::runtime_error(fmt::format("cannot write {}", tmp.string()));
    }
    fs::rename(tmp, p);
}

std::string brotli(const std::string& in) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
    if (cap == 0) cap = in.size() + 1024;
    std::string out(cap, '\0');
    std::size_t n = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(n);
    return out;
}

// A C++ string literal for arbitrary bytes; octal escapes cannot run on into
// a following digit the way hex escapes do.
std::string cpp_literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else
            out += fmt::format("\\{:03o}", c);
    }
    return out + "\"";
}

// A string for the assembler's .incbin.
std::string asm_literal(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::vector<File> collect(const fs::path& root) {
    std::vector<File> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        // Appended rather than "/" + text: GCC 12 warns (-Wrestrict) about
        // the inlined prepend in a release build.
        std::string url = "/";
        url += fs::relative(e.path(), root).generic_string();
        files.push_back({std::move(url), e.path(), {}});
    }
    // Byte order, as the shell looks paths up with a binary search.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.url < b.url; });
    return files;
}

void compress_all(std::vector<File>& files) {
    std::atomic<std::size_t> next{0};
    std::vector<std::string> errors(files.size());
    auto work = [&] {
        for (std::size_t i; (i = next++) < files.size();) {
            try {
                files[i].packed = brotli(read_file(files[i].source));
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        }
    };
    unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < n; ++i) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    for (const auto& e : errors)
        if (!e.empty()) throw std::runtime_error(e);
}

int run(const fs::path& page_dir, const fs::path& out_dir) {
    if (!fs::is_regular_file(page_dir / "index.html"))
        throw std::runtime_error(fmt::format("{} holds no index.html", page_dir.string()));
    // Every route's document at the top of the folder starts with a script of
    // its own; the one policy admits each of them.
    std::vector<Document> documents;
    for (const auto& e : fs::directory_iterator(page_dir))
        if (e.is_regular_file() && e.path().extension() == ".html")
            documents.push_back({e.path().string(), read_file(e.path())});
    std::sort(documents.begin(), documents.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    auto csp = csp_for_documents(documents);
    if (!csp) throw std::runtime_error(csp.error());

    auto files = collect(page_dir);
    compress_all(files);

    fs::create_directories(out_dir);
    std::string blob;
    std::ostringstream table;
    table << "// Generated by pallwick_embed from " << page_dir.generic_string() << "; do not edit.\n"
          << "#include \"shell/assets.hpp\"\n\n"
          << "extern \"C\" const std::uint8_t pallwick_assets_blob[];\n\n"
          << "namespace pallwick::shell {\nnamespace {\n\nconst Asset kFiles[] = {\n";
    std::size_t plain = 0;
    for (const auto& f : files) {
        table << "    {" << cpp_literal(f.url) << ", {pallwick_assets_blob + " << blob.size() << ", "
              << f.packed.size() << "}},\n";
        blob += f.packed;
        plain += fs::file_size(f.source);
    }
    table << "};\n\nconst AssetTable kTable{kFiles, " << cpp_literal(*csp) << "};\n\n"
          << "}  // namespace\n\nconst AssetTable& embedded_assets() { return kTable; }\n\n"
          << "}  // namespace pallwick::shell\n";

    auto bin = fs::absolute(out_dir / "assets.bin");
    write_file(bin, blob);
    write_file(out_dir / "assets_table.cpp", table.str());
    write_file(out_dir / "assets_blob.cpp",
               fmt::format("// Generated by pallwick_embed; do not edit.\n"
                           "asm(R\"PWASM(\n"
                           "    .section .rodata.pallwick_assets,\"a\",@progbits\n"
                           "    .globl pallwick_assets_blob\n"
                           "    .type pallwick_assets_blob, @object\n"
                           "    .p2align 4\n"
                           "pallwick_assets_blob:\n"
                           "    .incbin {}\n"
                           "    .size pallwick_assets_blob, . - pallwick_assets_blob\n"
                           "    .previous\n"
                           ")PWASM\");\n",
                           asm_literal(bin.generic_string())));
    std::cout << fmt::format("pallwick_embed: {} files, {} bytes, {} bytes compressed\n", files.size(), plain,
                             blob.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pallwick_embed <page-dir> <out-dir>\n";
        return 2;
    }
    try {
        return run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "pallwick_embed: " << e.what() << "\n";
        return 1;
    }
}
