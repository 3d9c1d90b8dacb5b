/*
 * Turns an Error's chain of context texts into text people can read, either as a multi-line report
 * or as one line, and writes these to standard error when start-up or a thread fails.
 */
#include "core/error.hpp"

#include <cstdio>

namespace zinth {

Error Error::context(std::string outer) && {
    // Inserted at the front because the chain is kept outermost first.
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::string Error::report() const {
    // The constructor always stores one text, so front() has an element.
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    " + chain_[1];
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        char number[32];
        // Causes are numbered from 0, so the second text (i = 1) prints as "    0: ",
        // right-aligned in five columns.
        std::snprintf(number, sizeof number, "\n%5zu: ", i - 1);
        out += number + chain_[i];
    }
    return out;
}

std::string Error::one_line() const {
    std::string out;
    // A separator goes only before texts that follow a non-empty start.
    for (const std::string& part : chain_) out += (out.empty() ? "" : ": ") + part;
    return out;
}

namespace {

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void report_startup_failure(const Error& error) { write_stderr("Error: " + error.report() + "\n"); }

void report_thread_failure(const Error& error) { write_stderr(error.one_line() + "\n"); }

}  // namespace zinth
