#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/error.hpp"
#include "media/probe.hpp"

// What the start-up scan learnt about each file, kept between starts in the media folder so that
// an unchanged file is neither probed nor thumbnailed again.
namespace zinth::engine::media {

// A file counts as unchanged while its name, size and modification time stay the same.
struct FileVersion {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileVersion&) const = default;
};

struct CachedProbe {
    FileVersion version;
    ProbeAnswer answer;
    bool thumbnail_failed = false;  // ffmpeg ran and could not make it: not tried again

    bool operator==(const CachedProbe& other) const {
        return version == other.version && answer.accepted == other.answer.accepted &&
               answer.text == other.answer.text && thumbnail_failed == other.thumbnail_failed;
    }
};

class ProbeCache {
public:
    // ".probe-cache" in the media folder: a dot-file, so neither the scan nor the thumbnail
    // service ever takes it for media.
    static std::filesystem::path path_in(const std::filesystem::path& media_folder);

    // The cache in `file`; empty when there is none or it is damaged (every file is then probed).
    static ProbeCache load(const std::filesystem::path& file);
    // Writes a temporary file beside `file` and renames it over, so that a reader never sees
    // half a cache.
    Result<void> save(const std::filesystem::path& file) const;

    // The entry of the file name, if it was made for this version of the file.
    const CachedProbe* find(const std::string& name, const FileVersion& version) const;
    void put(const std::string& name, CachedProbe entry) { entries_[name] = std::move(entry); }

    bool operator==(const ProbeCache&) const = default;

private:
    std::map<std::string, CachedProbe> entries_;
};

}  // namespace zinth::engine::media
