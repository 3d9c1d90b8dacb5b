// One 1 GiB upload through POST /api/media/import of the real engine program over loopback.
// The file is a short MPEG-TS clip sent over and over (concatenated TS is still one valid
// stream, so probing and the thumbnail succeed), streamed from memory. Reports the throughput
// of the whole request (first byte sent to answer received), the answer, and how much the
// engine's resident memory grew during the upload.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/child_process.hpp"
#include "engine_process.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zinth::test::read_file;

// The goals are only printed next to the measured figures. Neither one affects the exit status,
// which depends only on getting a 200 answer.
constexpr double GOAL_MB_PER_S = 300;
constexpr double GOAL_GROWTH_MIB = 32;
// The multipart boundary appears both in the Content-Type header and in the part delimiters. It
// must not occur inside the clip bytes, or the part would not parse as one file.
const std::string boundary = "----zinthImportBench9f3a61c0d2";

// Resident set of a process in KiB, 0 when it cannot be read.
long resident_kib(pid_t pid) {
    // If the process is gone, the stream fails, the loop never runs and 0 is returned.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The value follows the six-character "VmRSS:" prefix. atol skips the whitespace before the
    // number and stops at the " kB" unit after it.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// The renderer's memory keeps growing for a few seconds after the start: the baseline is taken
// once the resident set has stopped rising (by more than 1 MiB over 2 s), after 30 s at most.
long settled_resident_kib(pid_t pid) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    long last = resident_kib(pid);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long now = resident_kib(pid);
        // Both samples are in KiB, so 1024 is the 1 MiB threshold, and a falling resident set also
        // counts as settled. Example: 200000 then 200800 returns 200800.
        if (now - last <= 1024) return now;
        last = now;
    }
    // When the deadline passes, the last sample is used even though it was still rising.
    return last;
}

// A single send may transmit only part of the buffer, so it loops. MSG_NOSIGNAL turns a closed
// peer into a false return instead of a SIGPIPE, and EINTR is retried.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one HTTP answer with a Content-Length body (all the engine's JSON answers have one).
std::string read_answer(int fd) {
    std::string answer;
    char buffer[4096];
    for (;;) {
        // Once the header block is complete, the body length is known, so the loop can stop as
        // soon as the headers and the body have both arrived.
        if (auto end = answer.find("\r\n\r\n"); end != std::string::npos) {
            std::size_t length = 0;
            std::string lower = answer.substr(0, end);
            // Header names are case-insensitive, so the search runs on a lowercased copy of the
            // header block only.
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // 15 is the length of "content-length:", and strtoul skips the space after it. Without
            // that header, length stays 0 and the answer ends at the blank line.
            if (auto at = lower.find("content-length:"); at != std::string::npos)
                length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            // Example: headers whose blank line starts at offset 100, with Content-Length 20, need
            // at least 124 bytes.
            if (answer.size() >= end + 4 + length) return answer;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // End of stream or an error returns whatever has arrived so far, which may be empty.
        if (n <= 0) return answer;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The upload's size in MiB may be given as the only argument (1024 by default).
int main(int argc, char** argv) {
    // The argument is in MiB and is shifted left by 20 to give bytes, so 1024 gives 1 GiB.
    const std::uint64_t upload_bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    const zinth::test::TempDir dir;
    const fs::path clip_path = dir / "clip.ts";
    // Generates an 8 s 1280x720 MPEG-2 test pattern in an MPEG-TS container, with both output
    // streams discarded.
    zinth::child::Command command{"ffmpeg",
                                  {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=1280x720:rate=30", "-t", "8", "-c:v", "mpeg2video", "-q:v", "2", "-f",
                                   "mpegts", "-y", clip_path.string()},
                                  zinth::child::Stream::Null,
                                  zinth::child::Stream::Null};
    // Waits up to five minutes. A failed start, a timeout or a non-zero exit all leave the clip
    // empty, which ends the run with status 1.
    auto made = zinth::child::run(command, std::chrono::minutes(5));
    const std::string clip = made && made->status.success() ? read_file(clip_path) : std::string();
    if (clip.empty()) {
        std::fprintf(stderr, "ffmpeg could not generate the clip\n");
        return 1;
    }
    // Rounds up so the file is at least the requested size. Example: 1 GiB over a 3,000,000-byte
    // clip gives 358 copies, or 1,074,000,000 bytes.
    const std::uint64_t repeats = (upload_bytes + clip.size() - 1) / clip.size();
    const std::uint64_t file_bytes = repeats * clip.size();

    // start_serving passes the port it picked to the callback, which stores it here. It is needed
    // later for the Host and Origin headers and for connect.
    std::uint16_t port = 0;
    zinth::test::EngineProcess engine = zinth::test::start_serving(dir / "data", [&](std::uint16_t picked) {
        port = picked;
        return zinth::test::EngineProcess(dir.path(), dir.path(),
                                          {{"ZINTH_DATA_DIR", (dir / "data").string()},
                                           {"ZINTH_UI_DIR", (dir / "ui").string()},
                                           {"ZINTH_PORT", std::to_string(port)},
                                           {"ZINTH_OSC_BIND", "127.0.0.1:0"}});
    });
    if (!engine.wait_for_output("control server listening", std::chrono::seconds(30))) {
        std::fprintf(stderr, "the engine did not start:\n%s\n", engine.err().c_str());
        return 1;
    }
    const pid_t pid = engine.pid();
    // The baseline is taken before connecting, so growth from start-up is not counted as growth
    // from the upload.
    const long baseline_kib = settled_resident_kib(pid);

    // Only the part head and tail are built in memory. The file itself is the clip sent repeats
    // times, so the whole upload never exists as one buffer.
    const std::string part_head = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.mp4\""
                                  "\r\nContent-Type: video/mp2t\r\n\r\n";
    const std::string part_tail = "\r\n--" + boundary + "--\r\n";
    // Content-Length must count exactly what follows the request head: the part head, every copy
    // of the clip and the part tail.
    const std::uint64_t body_bytes = part_head.size() + file_bytes + part_tail.size();
    const std::string request_head = "POST /api/media/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                     "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\nConnection: close\r\n\r\n";

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Checking fd < 0 first keeps connect from being called on an invalid descriptor.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "could not connect to the engine\n");
        return 1;
    }

    // A second thread polls the resident set every 2 ms until the answer arrives, keeping the
    // highest value. Only that thread writes peak_kib, so a plain load then store is enough.
    // Starting at the baseline keeps growth from going negative.
    std::atomic<bool> sampling{true};
    std::atomic<long> peak_kib{baseline_kib};
    std::thread sampler([&] {
        while (sampling.load()) {
            long now = resident_kib(pid);
            if (now > peak_kib.load()) peak_kib.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // Timing starts before the first byte of the request head.
    const auto start = Clock::now();
    bool sent = send_all(fd, request_head) && send_all(fd, part_head);
    // Sending stops at the first failure, but the answer is still read, so an early error answer
    // is still reported.
    for (std::uint64_t i = 0; sent && i < repeats; ++i) sent = send_all(fd, clip);
    sent = sent && send_all(fd, part_tail);
    const auto body_sent = Clock::now();
    const std::string answer = read_answer(fd);
    const auto answered = Clock::now();
    // Sampling stops only after the answer, so the peak also covers the engine's work after the
    // last body byte.
    sampling = false;
    sampler.join();
    ::close(fd);

    const double seconds = std::chrono::duration<double>(answered - start).count();
    const double send_seconds = std::chrono::duration<double>(body_sent - start).count();
    // Throughput counts the request head and the whole body in decimal megabytes (1e6 bytes),
    // while the printed sizes are in MiB.
    const double megabytes = static_cast<double>(request_head.size() + body_bytes) / 1e6;
    const double growth_mib = static_cast<double>(peak_kib.load() - baseline_kib) / 1024.0;
    const std::string status_line = answer.substr(0, answer.find("\r\n"));
    // Only a 200 status counts as success and gives exit status 0.
    const bool success = answer.starts_with("HTTP/1.1 200 ");

    std::printf("upload: %.1f MiB file (%llu copies of a %zu-byte clip), body sent: %s\n",
                static_cast<double>(file_bytes) / (1024.0 * 1024.0), static_cast<unsigned long long>(repeats),
                clip.size(), sent ? "yes" : "no");
    std::printf("answer: %s\n", status_line.empty() ? "<none>" : status_line.c_str());
    if (!success) std::printf("answer body: %s\n", answer.substr(answer.find("\r\n\r\n") + 4).c_str());
    std::printf("throughput (first byte to answer): %.0f MB/s in %.2f s (body sent after %.2f s)   goal: >= %.0f MB/s\n",
                megabytes / seconds, seconds, send_seconds, GOAL_MB_PER_S);
    std::printf("engine resident memory: baseline %.1f MiB, peak %.1f MiB, growth %.1f MiB   goal: < %.0f MiB\n",
                static_cast<double>(baseline_kib) / 1024.0, static_cast<double>(peak_kib.load()) / 1024.0, growth_mib,
                GOAL_GROWTH_MIB);
    std::fflush(stdout);
    return success ? 0 : 1;
}
