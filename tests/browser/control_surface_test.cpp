/*
 * Runs headless Chromium against a test control server whose UI directory serves a page that
 * drives one WebSocket session. The browser prints the final DOM, and the test checks both the
 * text the page wrote and the server's own state. This shows the command crossed the socket and
 * changed the server, not only the page.
 */
#include <chrono>
#include <gtest/gtest.h>

#include "control_server.hpp"
#include "core/child_process.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

// The control surface's side of a session, as a browser runs it: open /api/ws, send a command
// once the snapshot is in, and show the state that comes back.
constexpr const char* surface_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture surface</title></head>
<body><p id="status">connecting</p>
<script>
const status = document.getElementById("status");
let done = false;
// Headless Chromium's virtual clock runs out as soon as nothing is loading, session or not: a
// request in flight until the session is over keeps it waiting for the server's answers.
(async () => { for (let i = 0; i < 5000 && !done; ++i) await fetch("/api/health"); })();
const ws = new WebSocket(`ws://${location.host}/api/ws`);
ws.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.type === "snapshot") {
    ws.send(JSON.stringify({type: "command", command: {type: "set_bpm", value: 133}}));
  } else if (message.type === "controls") {
    status.textContent = `bpm=${message.controls.bpm} revision=${message.controls.revision}`;
    done = true;
    ws.close();
  }
};
ws.onerror = () => { status.textContent = "socket error"; done = true; };
</script></body></html>
)html";

TEST(ControlServerBrowser, HeadlessChromiumDrivesASession) {
    zinth::test::ControlServer server;
    // Written as index.html so that the URL "/" given to the browser loads this page.
    zinth::test::write_file(server.ui_dir() / "index.html", surface_page);
    // A fresh profile directory, so the browser starts from nothing left by other runs.
    zinth::test::TempDir profile;

    zinth::child::Command command;
    command.program = "/usr/bin/chromium";
    // The --dump-dom flag makes the browser print the serialized DOM on standard output. The test
    // searches that output for the status text. The virtual-time budget bounds how long the page
    // may run.
    command.args = {"--headless",
                 "--no-sandbox",
                 "--disable-gpu",
                 "--disable-quic",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--user-data-dir=" + profile.path().string(),
                 "--virtual-time-budget=10000",
                 "--dump-dom",
                 "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
    // Both streams are piped so the failure message can show the browser's output and its errors.
    command.out = zinth::child::Stream::Pipe;
    command.err = zinth::child::Stream::Pipe;
    auto result = zinth::child::run(command, zinth::test::scaled(std::chrono::minutes(2)));
    ASSERT_TRUE(result) << result.error().what();
    // The page writes this only after a "controls" message. Revision 1 means the single set_bpm
    // was the first change the server counted.
    EXPECT_NE(result->out.find("bpm=133 revision=1"), std::string::npos) << result->out << result->err;
    // Checked on the server side too, reading its own copy of the controls.
    EXPECT_EQ(server.state().controls->copy().bpm, 133.0f);
}

}  // namespace
