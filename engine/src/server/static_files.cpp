/*
 * Serves a directory's files for GET and HEAD. serve_static percent-decodes the path and joins its
 * components below the root, refusing "..". It then resolves links with realpath on both the root
 * and the target and keeps only targets inside the real root. The result is statted: a directory
 * is redirected or answered with its index.html, and a regular file is answered with its type and
 * size and, for GET, streamed from an open descriptor that the answer owns.
 */
#include "server/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "server/api.hpp"

namespace zinth::engine::server {
namespace {

// -1 marks a character that is not a hex digit, so percent_decode leaves that '%' as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Joins the decoded components below root; nullopt for a path that would leave it (a ".."
// component) or that no file can have (a NUL byte).
std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& root, std::string_view decoded) {
    std::filesystem::path result = root;
    std::size_t start = 0;
    // start may reach decoded.size(), so the text after the last slash is still joined; empty
    // parts and "." are skipped, e.g. "/a//./b/" joins root/a/b.
    while (start <= decoded.size()) {
        std::size_t slash = decoded.find('/', start);
        if (slash == std::string_view::npos) slash = decoded.size();
        std::string_view part = decoded.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        // The check runs after decoding, so an escaped "%2e%2e" is refused just like a plain "..".
        if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        result /= std::string(part);
    }
    return result;
}

// Closes the descriptor of a streamed answer once the answer is gone.
struct OpenFile {
    // Held through the answer's owner pointer; the descriptor is closed when the last holder
    // releases it.
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { ::close(fd); }
    int fd;
};

struct FileInfo {
    bool directory = false;
    bool regular = false;
    std::size_t size = 0;
};

// On failure the system's reason, as std::filesystem reports it.
IoResult<FileInfo> stat_path(const std::filesystem::path& path) {
    // ::stat follows links; the callers pass paths that are already resolved.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::size_t>(st.st_size)};
}

// The path with every link resolved, when that stays inside `real_root` (itself resolved):
// a link may point anywhere in the folder, never out of it.
IoResult<std::filesystem::path> resolved_inside(const std::string& real_root, const std::filesystem::path& path) {
    // realpath fails with the system's error, such as ENOENT when a part of the path is missing,
    // and failure_answer turns that into 404.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string resolved(real);
    std::free(real);
    // A prefix test alone is not enough: with real_root "/srv/ui", "/srv/ui2/x" starts with it,
    // but the next character is '2', not '/', so it is outside. A root of "/" ends with '/' and
    // holds every path.
    bool inside = resolved == real_root ||
                  (resolved.starts_with(real_root) && (real_root.ends_with('/') || resolved[real_root.size()] == '/'));
    // A path outside the root is reported as missing, so it gets the same 404 as a file that is
    // not there.
    if (!inside) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return resolved;
}

// A file that is not there is 404; any other failure of the file system is the server's (500).
Answer failure_answer(const std::error_code& error) {
    // not_a_directory comes from using a file as a directory, e.g. "/index.html/x".
    bool missing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
                   error == std::errc::filename_too_long;
    return Answer::empty(missing ? 404 : 500);
}

Answer file_answer(const std::filesystem::path& file, const FileInfo& info, bool head) {
    std::string type(content_type_for(file));
    if (head) {
        Answer a = Answer::empty(200);
        a.headers.emplace_back("Content-Type", std::move(type));
        a.declared_length = info.size;
        a.length_declared = true;
        return a;
    }
    // Streamed from the open file in chunks, never read whole into memory.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open, e.g. for lack of permission, goes through failure_answer and is usually
    // answered with 500.
    if (fd < 0) return failure_answer(std::error_code(errno, std::system_category()));
    auto opened = std::make_shared<OpenFile>(fd);
    Answer a = Answer::empty(200);
    a.headers.emplace_back("Content-Type", std::move(type));
    a.declared_length = info.size;
    a.length_declared = true;
    // a.file names the descriptor, and a.owner keeps it open for as long as the answer holds it.
    a.file = fd;
    a.owner = std::move(opened);
    return a;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size makes sure both hex digits exist; a "%4" at the end stays as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Decoded bytes are not decoded again: "%2541" gives "%41". A decoded "%2F"
                // becomes a '/' that resolve_below then splits on.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view content_type_for(const std::filesystem::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> CONTENT_TYPES[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".css", "text/css"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".json", "application/json"},
        {".map", "application/json"},  {".txt", "text/plain"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},
        {".ico", "image/x-icon"},      {".wasm", "application/wasm"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".mp4", "video/mp4"},         {".webm", "video/webm"},
        {".mov", "video/quicktime"},   {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},        {".xml", "application/xml"},
    };
    // extension() is only the last suffix, e.g. ".gz" for "archive.tar.gz"; it is lowercased so
    // that ".PNG" matches ".png".
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : CONTENT_TYPES)
        if (ext == e) return type;
    return "application/octet-stream";
}

Answer serve_static(const std::filesystem::path& root, const StaticRequest& request) {
    bool head = request.method == "HEAD";
    if (!head && request.method != "GET") {
        Answer a = Answer::empty(405);
        a.headers.emplace_back("Allow", "GET,HEAD");
        return a;
    }
    std::string decoded = percent_decode(request.service_path);
    auto joined = resolve_below(root, decoded);
    if (!joined) return Answer::empty(404);
    // The root is resolved on every request, so a root that is itself a link is compared by its
    // real location.
    char* real_root_text = ::realpath(root.c_str(), nullptr);
    if (!real_root_text) return failure_answer(std::error_code(errno, std::system_category()));
    const std::string real_root(real_root_text);
    std::free(real_root_text);
    auto target = resolved_inside(real_root, *joined);
    if (!target) return failure_answer(target.error());
    auto info = stat_path(*target);
    if (!info) return failure_answer(info.error());

    if (info->directory) {
        // The redirect target is the whole raw request path plus '/', with the query kept, and 307
        // keeps the method. The service root arrives as "/" and never gets here.
        if (!request.service_path.ends_with('/')) {
            std::string location(request.request_path);
            location += '/';
            if (!request.query.empty()) {
                location += '?';
                location += request.query;
            }
            Answer a = Answer::empty(307);
            a.headers.emplace_back("Location", std::move(location));
            return a;
        }
        // index.html is resolved again because it may itself be a link, which must also stay
        // inside the root.
        auto index = resolved_inside(real_root, *target / "index.html");
        if (!index) return failure_answer(index.error());
        auto index_info = stat_path(*index);
        if (!index_info) return failure_answer(index_info.error());
        // An index.html that is a directory or any other non-regular file gives 404.
        if (!index_info->regular) return Answer::empty(404);
        return file_answer(*index, *index_info, head);
    }
    // A file named with a trailing slash is not that file.
    if (!info->regular || request.service_path.ends_with('/')) return Answer::empty(404);
    return file_answer(*target, *info, head);
}

}  // namespace zinth::engine::server
