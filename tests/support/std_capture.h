// What the code under test writes to a descriptor (standard output, standard error) while it
// runs, and streams in memory that it reads its answers from or writes its prompts to.
#ifndef QEL_TESTS_STD_CAPTURE_H
#define QEL_TESTS_STD_CAPTURE_H

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace qel_test {

// The whole content of a stream, which is left positioned at its end.
inline std::string
stream_text(FILE *fp)
{
    std::fflush(fp);
    std::rewind(fp);
    std::string res;
    char        buf[4096];
    size_t      len;
    while ((len = std::fread(buf, 1, sizeof(buf), fp)) > 0) {
        res.append(buf, len);
    }
    return res;
}

// A temporary stream holding `text`, read from the start; the caller closes it.
inline FILE *
stream_of(const std::string &text)
{
    FILE *fp = std::tmpfile();
    if (!fp) {
        ADD_FAILURE() << "tmpfile failed";
        return nullptr;
    }
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    return fp;
}

// Points `fd` at a temporary file while it lives (or until text()); what was written there.
class StreamCapture {
  public:
    explicit StreamCapture(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        file_ = std::tmpfile();
        if (!file_) {
            ADD_FAILURE() << "tmpfile failed";
            return;
        }
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~StreamCapture() { text(); }
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    // Restores the descriptor on the first call; every call gives the same text.
    std::string
    text()
    {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            text_ = stream_text(file_);
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

  private:
    int         fd_;
    FILE *      file_ = nullptr;
    int         saved_ = -1;
    std::string text_;
};

} // namespace qel_test

#endif
