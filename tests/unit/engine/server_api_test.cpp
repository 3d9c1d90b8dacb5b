/*
 * Checks that api_error turns each kind of failure into an Answer with its HTTP status, a JSON
 * body of the form {"error": text} and a JSON content type.
 */
#include "server/api.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zinth::engine::server;

TEST(ApiError, EachKindOfErrorHasItsStatusAndText) {
    struct Case {
        Answer answer;
        unsigned status;
        std::string body;
    };
    // An Error with context maps to 415 and shows only the outermost context text. An OS error
    // code maps to 500 with the system message and its number. A MultipartError maps to 400 with a
    // fixed text. Quotes and tabs in a message are escaped in the JSON.
    const Case cases[] = {
        {api_error(403, "media imports are limited to the local control surface"), 403,
         R"({"error":"media imports are limited to the local control surface"})"},
        {api_error(400, "multipart field 'file' missing"), 400, R"({"error":"multipart field 'file' missing"})"},
        {api_error(zinth::Error("probe clip").context("unsupported media format")), 415,
         R"({"error":"unsupported media format"})"},
        {api_error(std::make_error_code(std::errc::no_space_on_device)), 500,
         R"j({"error":"No space left on device (os error 28)"})j"},
        {api_error(MultipartError{}), 400, R"({"error":"Error parsing `multipart/form-data` request"})"},
        {api_error(400, "quote \" and\ttab"), 400, R"({"error":"quote \" and\ttab"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.body;
        EXPECT_EQ(std::string(c.answer.body), c.body);
        EXPECT_EQ(c.answer.header("Content-Type"), "application/json");
    }
}

}  // namespace
