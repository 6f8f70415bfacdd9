// An output stream that writes everything to two others: a log kept in
// memory and the terminal, say.
#ifndef VELMORA_HOST_COMMON_TEE_STREAM_H
#define VELMORA_HOST_COMMON_TEE_STREAM_H

#include <ostream>
#include <streambuf>

namespace velmora::host {

/// Writes everything to two stream buffers, in the order it comes (a null
/// second buffer: to the first only).
class TeeBuffer : public std::streambuf {
public:
    TeeBuffer(std::streambuf* a, std::streambuf* b) : a_(a), b_(b) {}

protected:
    int overflow(int c) override
    {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        a_->sputc(char(c));
        if (b_)
            b_->sputc(char(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        a_->sputn(s, n);
        if (b_)
            b_->sputn(s, n);
        return n;
    }
    int sync() override { return a_->pubsync() | (b_ ? b_->pubsync() : 0); }

private:
    std::streambuf* a_;
    std::streambuf* b_;
};

/// A stream over a TeeBuffer of `a` and `b` (which must outlive it; b null:
/// to `a` only).
class TeeStream : public std::ostream {
public:
    TeeStream(std::ostream& a, std::ostream* b) : std::ostream(nullptr), buffer_(a.rdbuf(), b ? b->rdbuf() : nullptr)
    {
        rdbuf(&buffer_);
    }

private:
    TeeBuffer buffer_;
};

}  // namespace velmora::host

#endif
