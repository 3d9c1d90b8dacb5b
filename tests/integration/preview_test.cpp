/*
 * Starts an engine and polls /api/preview.jpg. Each preview that is not ready must be a bare 204.
 * Each ready one must be a JPEG, which is decoded with TurboJPEG to its size and mean sample
 * value. The test first waits for any picture of the default state. It then sends a blackout
 * command over a WebSocket session and waits for a near-black picture, before checking that the
 * engine still stops cleanly.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>


#include "control_server.hpp"
#include "engine_process.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

using namespace std::chrono_literals;

struct Picture {
    int width = 0, height = 0;
    // A mean of -1 means the picture was not decoded. Width and height may still be set if only
    // the header was read.
    double mean = -1.0;  // of every colour sample
};

Picture decode(const std::string& jpeg) {
    Picture out;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(handle, bytes, jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) == 0) {
        // Computed in size_t, so the product of the two ints cannot overflow int.
        std::vector<unsigned char> rgb(static_cast<std::size_t>(out.width) * out.height * 3);
        // A pitch of 0 means rows packed back to back, width × 3 bytes each.
        if (tjDecompress2(handle, bytes, jpeg.size(), rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) == 0) {
            double sum = 0;
            for (unsigned char v : rgb) sum += v;
            // A mean over R, G and B alike, in the range 0 to 255.
            out.mean = sum / static_cast<double>(rgb.size());
        }
    }
    tjDestroy(handle);
    return out;
}

// Asks for the preview until `done` accepts a JPEG of it; every other answer must be 204.
template <class Done>
Picture wait_for_preview(std::uint16_t port, Done done, std::chrono::seconds limit = 90s) {
    Picture last;
    zinth::test::wait_until(
        [&] {
            const zinth::test::HttpReply reply = zinth::test::http_request(port, "GET", "/api/preview.jpg");
            // 204 means no frame yet, and it must carry no body and no content type.
            if (reply.status == 204) {
                EXPECT_TRUE(reply.body.empty());
                EXPECT_FALSE(reply.has("content-type"));
                return false;
            }
            EXPECT_EQ(reply.status, 200u);
            EXPECT_EQ(reply.header("content-type"), "image/jpeg");
            last = decode(reply.body);
            // The caller's predicate decides. If time runs out, the last picture decoded is
            // returned anyway.
            return done(last);
        },
        limit);
    return last;
}

TEST(PreviewProcess, TheControlServerServesTheProgramOutputAsA720WideJpeg) {
    zinth::test::TempDir dir;
    std::uint16_t port = 0;
    zinth::test::write_file(dir / "ui" / "index.html", "<p>surface</p>");
    zinth::test::EngineProcess engine = zinth::test::start_serving(dir / "data", [&](std::uint16_t picked) {
        port = picked;
        return zinth::test::EngineProcess(dir.path(), dir.path(),
                                          {{"ZINTH_DATA_DIR", (dir / "data").string()},
                                           {"ZINTH_PORT", std::to_string(port)},
                                           {"ZINTH_OSC_BIND", "127.0.0.1:0"},
                                           {"ZINTH_UI_DIR", (dir / "ui").string()},
                                           {"LP_NUM_THREADS", "2"}});
    });
    ASSERT_TRUE(engine.wait_for_output("control server listening")) << engine.out() << engine.err();

    // Any JPEG that decodes will do.
    const Picture lit = wait_for_preview(port, [](const Picture& p) { return p.mean >= 0; });
    EXPECT_EQ(lit.width, 720);
    // 720 wide at 16:9 gives 720 × 9 / 16 = 405 high.
    EXPECT_EQ(lit.height, 405);
    EXPECT_GT(lit.mean, 4.0) << "the default state shows something";

    auto session = zinth::test::WsClient::connect(port);
    ASSERT_TRUE(session);
    // The server sends the snapshot first, and it is read before the command goes out.
    session->read();  // the snapshot
    session->send_text(R"({"type":"command","command":{"type":"set_blackout","value":true}})");
    // The default state was above 4, so only a picture under 1 shows the blackout has reached the
    // preview.
    const Picture dark = wait_for_preview(port, [](const Picture& p) { return p.mean >= 0 && p.mean < 1.0; });
    EXPECT_EQ(dark.width, 720);
    EXPECT_LT(dark.mean, 1.0) << "blackout gives a black picture";
    // With its encoder and a session still busy, the engine ends cleanly.
    EXPECT_EQ(engine.stop(), 0) << engine.out() << engine.err();
}

}  // namespace
