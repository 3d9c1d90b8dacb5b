#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <malloc.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control_server.hpp"
#include "http_client.hpp"
#include "media/probe.hpp"
#include "media_clips.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "zinth/protocol/json.hpp"
#include "zinth/protocol/messages.hpp"

namespace zinth::engine::server {
namespace {

namespace fs = std::filesystem;

const std::string boundary = "----zinthTestBoundary7MA4YWxk";
const std::string form_type = "multipart/form-data; boundary=" + boundary;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct FormPart {
    std::string disposition;  // the Content-Disposition value
    std::string content;
};

std::string part_text(const FormPart& part) {
    return "--" + boundary + "\r\nContent-Disposition: " + part.disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
}

std::string form(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts) body += part_text(p);
    return body + "--" + boundary + "--\r\n";
}

FormPart file_part(const std::string& filename, std::string content) {
    return {"form-data; name=\"file\"; filename=\"" + filename + "\"", std::move(content)};
}

test::HttpReply import(std::uint16_t port, const std::string& body, test::Headers headers = {}) {
    headers.emplace_back("Content-Type", form_type);
    return test::http_request(port, "POST", "/api/media/import", headers, body);
}

std::string error_of(const test::HttpReply& reply) {
    auto parsed = protocol::json::parse(reply.body);
    if (!parsed || parsed->kind() != protocol::json::Value::Kind::Object) return "<not a JSON object: " + reply.body + ">";
    const auto* error = parsed->find("error");
    return error && error->kind() == protocol::json::Value::Kind::String ? error->as_string() : "<no error text>";
}

// Names in the Media folder other than the thumbnail folder.
std::vector<std::string> media_entries(test::ControlServer& server) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(server.state().media.root()))
        if (entry.path().filename() != ".thumbnails") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MediaImport, StoresProbesThumbnailsAndAnnouncesTheClip) {
    test::ControlServer server;
    auto events = server.state().events.subscribe();
    const std::string video = read_file(test::test_clip());

    auto reply = import(server.port(), form({{"form-data; name=\"title\"", "ignored"},
                                             file_part("My Clip (1).mov", video),
                                             {"form-data; name=\"after\"", "never read"}}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");

    auto clips = server.state().media.clips();
    ASSERT_EQ(clips.size(), 1u);
    const protocol::MediaClip& clip = clips[0];
    EXPECT_EQ(reply.body, protocol::to_json(clip));
    EXPECT_TRUE(clip.id.starts_with("clip-"));
    EXPECT_EQ(clip.name, "My_Clip__1_.mov");
    EXPECT_EQ(clip.width, 64u);
    EXPECT_EQ(clip.height, 48u);
    EXPECT_EQ(clip.thumbnail_url, "/media/thumbnails/" + clip.id + ".jpg");

    const fs::path root = server.state().media.root();
    EXPECT_EQ(clip.path, (root / (clip.id + "--My_Clip__1_.mov")).string());
    EXPECT_EQ(read_file(clip.path), video);
    EXPECT_EQ(media_entries(server), std::vector<std::string>{clip.id + "--My_Clip__1_.mov"});
    EXPECT_TRUE(fs::is_regular_file(root / ".thumbnails" / (clip.id + ".jpg")));

    auto message = events.try_recv();
    ASSERT_TRUE(message);
    const auto* library = std::get_if<protocol::message::Library>(&(*message)->as_variant());
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->clips, clips);
}

TEST(MediaImport, FailuresAnswerAndLeaveNothingBehind) {
    test::ControlServer server;
    struct Case {
        const char* what;
        std::string body;
        test::Headers headers;
        unsigned status;
        std::string error;  // the JSON error text
    };
    const std::string video = read_file(test::test_clip());
    const Case cases[] = {
        {"untrusted origin", form({file_part("a.mp4", video)}), {{"Origin", "http://192.168.1.20:3030"}}, 403,
         "media imports are limited to the local control surface"},
        {"malformed before the part", "--" + boundary + "\r\nno header line\r\n\r\n", {}, 400,
         "Error parsing `multipart/form-data` request"},
        {"no part named file", form({{"form-data; name=\"upload\"; filename=\"a.mp4\"", video}}), {}, 400,
         "multipart field 'file' missing"},
        {"no file name", form({{"form-data; name=\"file\"", video}}), {}, 400, "file name missing"},
        {"unsupported extension", form({file_part("notes.txt", "text")}), {}, 415, "unsupported media format"},
        {"hidden name", form({file_part(".hidden.mp4", video)}), {}, 415, "media file name is invalid"},
        {"body ends inside the part", "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; "
                                      "filename=\"a.mp4\"\r\n\r\n" + video.substr(0, 500),
         {}, 400, "Error parsing `multipart/form-data` request"},
    };
    for (const Case& c : cases) {
        auto reply = import(server.port(), c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.what;
        EXPECT_EQ(error_of(reply), c.error) << c.what;
        EXPECT_EQ(media_entries(server), std::vector<std::string>{}) << c.what;
    }

    // Files that pass the write phase and that the probe refuses, with the tool's reason; a live
    // playlist is refused at once, not followed. Nothing of them stays.
    struct Refused {
        const char* name;
        std::string content;
        std::string error;  // what the error text starts with
    };
    for (const Refused& r : {Refused{"empty.mp4", "", "ffprobe rejected empty.mp4: "},
                             Refused{"notes.mp4", "just text", "ffprobe rejected notes.mp4: "},
                             Refused{"show.mp4", test::LIVE_PLAYLIST, "ffprobe rejected show.mp4: "}}) {
        auto refused = import(server.port(), form({file_part(r.name, r.content)}));
        EXPECT_EQ(refused.status, 415u) << r.name << ": " << refused.body;
        EXPECT_TRUE(error_of(refused).starts_with(r.error)) << refused.body;
        EXPECT_GT(error_of(refused).size(), r.error.size()) << refused.body;
        EXPECT_EQ(media_entries(server), std::vector<std::string>{}) << r.name;
    }

    // Without a multipart type and boundary the reader refuses in plain text, before the origin.
    auto untyped = test::http_request(server.port(), "POST", "/api/media/import",
                                      {{"Content-Type", "application/octet-stream"}, {"Origin", "http://evil.example"}},
                                      video);
    EXPECT_EQ(untyped.status, 400u);
    EXPECT_TRUE(untyped.header("content-type").starts_with("text/plain")) << untyped.header("content-type");
    EXPECT_EQ(media_entries(server), std::vector<std::string>{});
    EXPECT_TRUE(server.state().media.clips().empty());
    EXPECT_TRUE(fs::is_empty(server.thumbnail_dir()));
}

// A thumbnail that ffmpeg could not finish (here it writes part of one and fails, as on a full
// disk) is not kept, and the import is refused with ffmpeg's reason rather than accepted with a
// thumbnail that is never remade.
TEST(MediaImport, AThumbnailCutShortRefusesTheImport) {
    test::TempDir bin;
    fs::create_symlink(test::program_path("ffprobe"), bin / "ffprobe");
    test::write_script(bin.path(), "ffmpeg",
                       "for a in \"$@\"; do last=$a; done\n"
                       "'" + test::program_path("head").string() +
                           "' -c 4096 /dev/zero > \"$last\"\necho 'No space left on device' >&2\nexit 1");
    const std::string video = read_file(test::test_clip());
    test::ControlServer server;
    test::PathOverride path(bin.path());
    auto reply = import(server.port(), form({file_part("a.mp4", video)}));
    EXPECT_EQ(reply.status, 415u) << reply.body;
    EXPECT_EQ(error_of(reply), "FFmpeg could not generate thumbnail: No space left on device");
    EXPECT_EQ(media_entries(server), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(server.thumbnail_dir()));
    EXPECT_TRUE(server.state().media.clips().empty());
}

// Files placed in the folder by hand may give ids with characters that mean something in a URL.
TEST(MediaThumbnails, TheUrlOfAnyClipIdServesItsThumbnail) {
    test::ControlServer server;
    for (std::string id : {"a%b", "what?", "take#2", "\xC3\xA9t\xC3\xA9 1", "50%25", "plain"}) {
        auto clip = media::clip_from_probe_json(R"({"streams":[{"width":2,"height":2}]})", "/m/x.mp4", id, "x.mp4");
        ASSERT_TRUE(clip);
        test::write_file(server.thumbnail_dir() / (id + ".jpg"), "thumb " + id);
        auto reply = test::http_request(server.port(), "GET", clip->thumbnail_url, {}, "");
        EXPECT_EQ(reply.status, 200u) << id << " as " << clip->thumbnail_url;
        EXPECT_EQ(reply.body, "thumb " + id) << clip->thumbnail_url;
    }
}

TEST(MediaImport, ANameTooLongForTheFileSystemIsShortenedKeepingItsExtension) {
    test::ControlServer server;
    auto reply = import(server.port(), form({file_part(std::string(250, 'a') + ".MP4", read_file(test::test_clip()))}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto clips = server.state().media.clips();
    ASSERT_EQ(clips.size(), 1u);
    const protocol::MediaClip& clip = clips[0];
    EXPECT_TRUE(clip.name.starts_with("aaaa") && clip.name.ends_with("a.MP4")) << clip.name;
    // The longest name of the import, its temporary file's, just fits.
    EXPECT_EQ(("." + clip.id + "--" + clip.name + ".upload").size(), 255u);
    // The stored name gives the same clip name at the next start's scan.
    EXPECT_EQ(fs::path(clip.path).filename(), clip.id + "--" + clip.name);
    EXPECT_EQ(media_entries(server), std::vector<std::string>{clip.id + "--" + clip.name});
}

TEST(MediaImport, AMediaFolderRemovedWhileRunningIsCreatedAgain) {
    test::ControlServer server;
    const fs::path root = server.state().media.root();
    fs::remove_all(root);
    auto reply = import(server.port(), form({file_part("after.mp4", read_file(test::test_clip()))}));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto clips = server.state().media.clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(clips[0].path));
    EXPECT_TRUE(fs::is_regular_file(server.thumbnail_dir() / (clips[0].id + ".jpg")));

    // A folder that cannot be created answers with the system's reason; nothing is written.
    fs::remove_all(root);
    std::ofstream(root) << "a file where the media folder was";
    reply = import(server.port(), form({file_part("blocked.mp4", "x")}));
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(error_of(reply), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(root), "a file where the media folder was");
}

TEST(MediaImport, ConcurrentUploadsOfOneNameBecomeTwoClips) {
    test::ControlServer server;
    const std::string body = form({file_part("loop.mp4", read_file(test::test_clip()))});
    auto upload = [&] { return import(server.port(), body, {{"Origin", "http://localhost:5173"}}); };
    auto first = std::async(std::launch::async, upload);
    auto second = std::async(std::launch::async, upload);
    auto a = first.get();
    auto b = second.get();
    ASSERT_EQ(a.status, 200u) << a.body;
    ASSERT_EQ(b.status, 200u) << b.body;
    EXPECT_NE(a.body, b.body);

    auto clips = server.state().media.clips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_NE(clips[0].id, clips[1].id);
    EXPECT_EQ(clips[0].name, "loop.mp4");
    EXPECT_EQ(clips[1].name, "loop.mp4");
    EXPECT_EQ(media_entries(server).size(), 2u);
}

// An upload sent in pieces over a raw connection, so that a test can act while it streams.
class StreamedUpload {
public:
    StreamedUpload(std::uint16_t port, const std::string& body, const test::Headers& extra = {}) : body_(body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("could not connect");
        std::string fields;
        for (const auto& [name, value] : extra) fields += name + ": " + value + "\r\n";
        send("POST /api/media/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + form_type +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n");
    }
    ~StreamedUpload() { ::close(fd_); }

    // Sends the body's bytes up to `end`.
    void send_until(std::size_t end) {
        send(std::string_view(body_).substr(sent_, end - sent_));
        sent_ = end;
    }
    // Reads the whole answer once the server ends the connection; `stop_sending` breaks off first.
    std::string answer(bool stop_sending = false) {
        if (stop_sending) ::shutdown(fd_, SHUT_WR);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // The first answer header the server sends, read up to its blank line; empty when none
    // came within `limit` (scaled), which only keeps a broken build from hanging.
    std::string first_header(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
        while (text.find("\r\n\r\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return {};
            char byte;  // one at a time, so that nothing after the blank line is taken
            if (::recv(fd_, &byte, 1, 0) != 1) return text;
            text += byte;
        }
        return text;
    }

private:
    void send(std::string_view bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("could not send");
    }

    int fd_ = -1;
    std::string body_;
    std::size_t sent_ = 0;
};

// A client that sends "Expect: 100-continue" holds its body back until the engine asks for it;
// one that is refused gets its answer without the interim one.
TEST(MediaImport, AnUploadThatExpectsContinueIsAskedForItsBody) {
    test::ControlServer server;
    const std::string body = form({file_part("waits.mp4", read_file(test::test_clip()))});
    const test::Headers expect{{"Expect", "100-continue"}};

    StreamedUpload upload(server.port(), body, expect);
    EXPECT_EQ(upload.first_header(std::chrono::seconds(20)), "HTTP/1.1 100 Continue\r\n\r\n");
    upload.send_until(body.size());
    std::string answer = upload.answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

    test::Headers foreign = expect;
    foreign.emplace_back("Origin", "http://192.168.1.20:3030");
    StreamedUpload refused(server.port(), body, foreign);
    EXPECT_TRUE(refused.first_header(std::chrono::seconds(20)).starts_with("HTTP/1.1 403"));
    EXPECT_EQ(server.state().media.clips().size(), 1u);
}

// The name of the upload's temporary file once it exists, empty when none appeared.
std::string temporary_file_of(test::ControlServer& server, const std::string& name) {
    std::string found;
    test::wait_until([&] {
        auto names = media_entries(server);
        if (names.size() == 1 && names[0].starts_with(".clip-") && names[0].ends_with("--" + name + ".upload"))
            found = names[0];
        return !found.empty();
    });
    return found;
}

// A client that sends part of the file and then goes away.
TEST(MediaImport, BodyCutOffMidStreamRemovesTheTemporaryFile) {
    test::ControlServer server;
    const std::string body = form({file_part("cut.mp4", read_file(test::test_clip()))});
    StreamedUpload upload(server.port(), body);
    upload.send_until(body.size() / 2);

    // The upload is under way once its temporary file exists.
    ASSERT_FALSE(temporary_file_of(server, "cut.mp4").empty());
    std::string answer = upload.answer(true);

    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find("Error parsing `multipart/form-data` request"), std::string::npos) << answer;
    EXPECT_EQ(media_entries(server), std::vector<std::string>{});
    EXPECT_TRUE(server.state().media.clips().empty());
}

// An upload that has sent only the start of its body holds about what it has sent.
TEST(MediaImport, StalledUploadsHoldLittleMemory) {
    test::ControlServer server;
    const std::string body = form({file_part("stalled.mp4", std::string(64 * 1024, 'x'))});
    const std::size_t started = body.find("\r\n\r\n") + 4 + 16;  // the part's header and 16 bytes
    constexpr std::size_t UPLOADS = 32;
    auto in_use = [] {
        struct mallinfo2 m = ::mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const std::size_t before = in_use();
    std::vector<std::unique_ptr<StreamedUpload>> uploads;
    for (std::size_t i = 0; i < UPLOADS; ++i) {
        uploads.push_back(std::make_unique<StreamedUpload>(server.port(), body));
        uploads.back()->send_until(started);
    }
    // Each is under way, waiting for the rest, once its temporary file exists.
    ASSERT_TRUE(test::wait_until([&] { return media_entries(server).size() == UPLOADS; }));
    // This side's copies of the bodies are 2 MiB of it.
    EXPECT_LT(in_use() - before, 8u << 20);
}

// Restores the process's file size limit and the SIGXFSZ disposition when it goes away.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);  // a write over the limit fails with EFBIG instead
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(MediaImport, FileSystemFailuresAnswer500AndRemoveTheTemporaryFile) {
    test::ControlServer server;

    // The disk fills up while the file is written.
    {
        FileSizeLimit limit(64 * 1024);
        auto reply = import(server.port(), form({file_part("full.mp4", std::string(300 * 1024, 'x'))}));
        EXPECT_EQ(reply.status, 500u) << reply.body;
        EXPECT_EQ(error_of(reply), "File too large (os error 27)");
    }
    EXPECT_EQ(media_entries(server), std::vector<std::string>{});

    // Something else took the destination name while the upload streamed: a directory that is
    // not empty cannot be replaced by the file.
    const std::string body = form({file_part("taken.mp4", read_file(test::test_clip()))});
    StreamedUpload upload(server.port(), body);
    upload.send_until(body.size() / 2);
    const std::string temporary = temporary_file_of(server, "taken.mp4");
    ASSERT_FALSE(temporary.empty());
    const std::string destination = temporary.substr(1, temporary.size() - 1 - std::string(".upload").size());
    fs::create_directories(server.state().media.root() / destination / "occupied");
    upload.send_until(body.size());
    std::string answer = upload.answer();

    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
    EXPECT_NE(answer.find(R"x({"error":"Is a directory (os error 21)"})x"), std::string::npos) << answer;
    EXPECT_EQ(media_entries(server), std::vector<std::string>{destination});
    EXPECT_TRUE(server.state().media.clips().empty());
}

}  // namespace
}  // namespace zinth::engine::server
