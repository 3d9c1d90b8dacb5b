#include "server/static_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "control_server.hpp"
#include "temp_dir.hpp"

namespace {

using namespace zinth::engine::server;
using zinth::test::write_file;

class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(tmp / "secret.txt", "outside");
        write_file(root / "index.html", "<p>root</p>");
        write_file(root / "app" / "index.html", "<p>app</p>");
        write_file(root / "app" / "main.js", "let x = 1;");
        write_file(root / "a b%.css", "body{}");
        std::filesystem::create_directories(root / "empty");
    }

    Answer get(std::string_view path, std::string_view method = "GET", std::string_view query = "") {
        return serve_static(root, StaticRequest{method, path, path, query});
    }
    // A file's body is streamed from its descriptor.
    static std::string body(const Answer& a) {
        if (a.file < 0) return std::string(a.body);
        std::string bytes(a.declared_length, '\0');
        EXPECT_EQ(::pread(a.file, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

    zinth::test::TempDir tmp;
    std::filesystem::path root = tmp / "ui";
};

TEST_F(StaticFiles, ServesFilesAndDirectoryIndexes) {
    auto index = get("/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(body(index), "<p>root</p>");
    EXPECT_EQ(index.header("Content-Type"), "text/html");

    auto app = get("/app/");
    EXPECT_EQ(body(app), "<p>app</p>");

    auto js = get("/app/main.js");
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.header("content-type"), "text/javascript");
    EXPECT_EQ(body(js), "let x = 1;");

    auto decoded = get("/a%20b%25.css");
    EXPECT_EQ(decoded.status, 200u);
    EXPECT_EQ(body(decoded), "body{}");
}

TEST_F(StaticFiles, DirectoryWithoutSlashIsRedirectedKeepingTheQuery) {
    auto a = serve_static(root, StaticRequest{"GET", "/app", "/prefix/app", "v=2"});
    EXPECT_EQ(a.status, 307u);
    EXPECT_EQ(a.header("Location"), "/prefix/app/?v=2");
    EXPECT_TRUE(a.body.empty());
}

TEST_F(StaticFiles, MissingFilesAndPathsOutsideTheDirectoryAre404WithEmptyBody) {
    const char* paths[] = {
        "/no/such/route",    // no single-page fallback
        "/empty/",           // a directory without index.html
        "/app/main.js/",     // a file named like a directory
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/..%2fsecret.txt",
        "/app/../../secret.txt",
        "/app/%2e%2e/%2e%2e/secret.txt",
        "/app/..",
        "/%00",
        "/index.html%00.js",
        "//etc/passwd",
        "/%2Fetc%2Fpasswd",
    };
    for (const char* path : paths) {
        auto a = get(path);
        EXPECT_EQ(a.status, 404u) << path;
        EXPECT_TRUE(a.body.empty()) << path;
        EXPECT_TRUE(a.header("Content-Type").empty()) << path;
    }
}

TEST_F(StaticFiles, LinksAreFollowedOnlyWhileTheyStayInsideTheDirectory) {
    std::filesystem::create_symlink(tmp / "secret.txt", root / "outside-link");
    std::filesystem::create_symlink(tmp.path(), root / "outside-dir");
    std::filesystem::create_symlink("app/main.js", root / "inside-link");
    std::filesystem::create_directories(root / "linked-index");
    std::filesystem::create_symlink(tmp / "secret.txt", root / "linked-index" / "index.html");
    for (const char* path : {"/outside-link", "/outside-dir/secret.txt", "/linked-index/"}) {
        auto a = get(path);
        EXPECT_EQ(a.status, 404u) << path;
        EXPECT_EQ(a.file, -1) << path;
    }
    auto inside = get("/inside-link");
    EXPECT_EQ(inside.status, 200u);
    EXPECT_EQ(body(inside), "let x = 1;");
}

TEST_F(StaticFiles, OtherFileSystemFailuresAre500) {
    std::filesystem::create_symlink("loop", root / "loop");
    auto a = get("/loop");
    EXPECT_EQ(a.status, 500u);
    EXPECT_TRUE(a.body.empty());
}

TEST_F(StaticFiles, HeadDeclaresTheLengthWithoutABodyAndOtherMethodsAre405) {
    auto head = get("/app/main.js", "HEAD");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(head.length_declared);
    EXPECT_EQ(head.declared_length, std::string("let x = 1;").size());
    EXPECT_EQ(head.header("Content-Type"), "text/javascript");

    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        auto a = get("/", method);
        EXPECT_EQ(a.status, 405u) << method;
        EXPECT_EQ(a.header("Allow"), "GET,HEAD");
    }
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    EXPECT_EQ(percent_decode("a%20b%2Fc%2fd"), "a b/c/d");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
    EXPECT_EQ(percent_decode("+"), "+");
}

}  // namespace
