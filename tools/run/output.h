// An output a run writes as it goes: stdout, the trace or the value-change dump. The first
// write that fails is kept with the system's reason and the rest of the output is dropped, so
// that the end of the run can say which output is cut short and why.
#pragma once

#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace run {

// Exit status of a run whose output could not be written whole.
constexpr int kExitOutput = 10;

class Output : private std::streambuf {
  public:
    Output();
    ~Output() override;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Writes to the file descriptor 1.
    void use_stdout();
    // Creates or truncates `path` for `option`; on failure prints "PROGRAM: OPTION: cannot
    // write 'PATH': REASON" and returns false.
    bool open(const std::string &path, const char *option, const char *program);
    bool is_open() const { return fd_ >= 0; }

    std::ostream &stream() { return stream_; }
    void put(char c) {
        char *const p = pptr();
        if (p == epptr()) {
            overflow(static_cast<unsigned char>(c));
            return;
        }
        pbump(1);
        *p = c;
    }
    // `size` bytes, as put() takes them one by one: a full buffer goes to the system as the
    // next byte comes, so the writes are the same however the bytes are handed over.
    void write(const char *data, size_t size) {
        for (;;) {
            char *const p = pptr();
            const size_t room = static_cast<size_t>(epptr() - p);
            if (size <= room) {
                std::memcpy(p, data, size);
                pbump(static_cast<int>(size));
                return;
            }
            std::memcpy(p, data, room);
            pbump(static_cast<int>(room));
            data += room;
            size -= room;
            sync();
        }
    }
    // Hands what is buffered to the system.
    void flush();
    // Flushes and closes (stdout stays open); a failure of either counts as a failed write.
    void close();

    bool failed() const { return error_ != 0; }
    // "NAME: cannot write: REASON" for a failed output, NAME "stdout" or "OPTION PATH".
    std::string failure() const;

  private:
    int overflow(int c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;
    void write_out(const char *data, size_t size);

    int fd_ = -1;
    std::string name_;
    int error_ = 0;
    std::vector<char> buffer_;
    std::ostream stream_;
};

// At the end of a run: reports every output that failed on stderr, as "PROGRAM: NAME: cannot
// write: REASON", and returns kExitOutput if one did, else `status`. A run that failed in
// another way keeps its own status.
int outputs_status(const char *program, const std::vector<const Output *> &outputs, int status);

} // namespace run
