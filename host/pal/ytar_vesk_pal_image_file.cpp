#include "ytar_vesk_pal_image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ios>
#include <optional>
#include <streambuf>
#include <vector>

#include "VeskImageFile.h"
#include "ytar_exception.h"

namespace ytar {
namespace vesk {
namespace image_file {
namespace {

using ::vesk::FL_GET_APP_INFO_RETURN;

constexpr size_t kBlock = 64 * 1024;
// A marker has no whitespace, so it lies within one token; this much of a
// token carried into the next block finds one that straddles the two.
constexpr size_t kCarry = ::vesk::kImageMarkerSize - 1;

// The whitespace of a stream's token reads in the C locale.
bool whitespace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Form { Binary, Text };

struct Found {
    Form form;
    uint64_t at;  // R + p
};

// Reads up to length bytes at position at; what the file lacks stays 0.
template <size_t N>
void read_at(std::istream& fws, uint64_t at, uint8_t (&out)[N]) {
    std::memset(out, 0, N);
    fws.clear();
    fws.seekg(std::streamoff(at));
    if (!fws) return;  // past what a stream can seek to: nothing there
    fws.clear();
    fws.read(reinterpret_cast<char*>(out), std::streamsize(N));
    YTAR_THROW_IF(xptn_resource_file, fws.bad());
}

// Walks the tokens block by block without holding a whole token, so that a
// large image without whitespace costs no more memory than any other.
class token_scanner {
public:
    std::optional<Found> scan(std::istream& fws) {
        fws.clear();
        fws.seekg(0);
        std::vector<uint8_t> buffer;
        std::vector<char> block(kBlock);
        uint64_t base = 0;  // file position of buffer[0]
        for (;;) {
            fws.clear();
            fws.read(block.data(), std::streamsize(block.size()));
            YTAR_THROW_IF(xptn_resource_file, fws.bad());
            size_t got = size_t(fws.gcount());
            if (got == 0) break;
            buffer.insert(buffer.end(), block.begin(), block.begin() + std::ptrdiff_t(got));
            if (auto found = walk(buffer, base)) return found;
            // Keep the tail of an unfinished token.
            size_t keep = 0;
            if (in_token_) keep = size_t(std::min<uint64_t>({kCarry, buffer.size(), base + buffer.size() - token_start_}));
            base += buffer.size() - keep;
            buffer.erase(buffer.begin(), buffer.end() - std::ptrdiff_t(keep));
        }
        return in_token_ ? ended() : std::nullopt;
    }

private:
    std::optional<Found> walk(const std::vector<uint8_t>& buffer, uint64_t base) {
        size_t i = 0;  // carried bytes at the start belong to the token begun
        while (i < buffer.size()) {
            if (!in_token_) {
                if (whitespace(buffer[i])) {
                    ++i;
                    continue;
                }
                in_token_ = true;
                token_start_ = base + i;
                text_at_.reset();
            }
            size_t end = size_t(std::find_if(buffer.begin() + std::ptrdiff_t(i), buffer.end(), whitespace) - buffer.begin());
            const uint8_t* from = buffer.data() + i;
            const uint8_t* to = buffer.data() + end;
            if (const uint8_t* at = find(from, to, ::vesk::kImageBinaryMarker); at != to) {
                return Found{Form::Binary, position(base + uint64_t(at - buffer.data())) + ::vesk::kImageBinaryInfoGap};
            }
            if (!text_at_) {
                if (const uint8_t* at = find(from, to, ::vesk::kImageTextMarker); at != to) {
                    text_at_ = base + uint64_t(at - buffer.data());
                }
            }
            if (end == buffer.size()) return std::nullopt;  // the token goes on
            if (auto found = ended()) return found;
            previous_end_ = base + end;
            i = end;
        }
        return std::nullopt;
    }

    static const uint8_t* find(const uint8_t* from, const uint8_t* to, const char* marker) {
        return std::search(from, to, marker, marker + ::vesk::kImageMarkerSize);
    }

    // R + p for a marker at file position at: R is where the previous token
    // ended, p the marker's index in its token.
    uint64_t position(uint64_t at) const { return previous_end_ + (at - token_start_); }

    std::optional<Found> ended() {
        in_token_ = false;
        if (!text_at_) return std::nullopt;
        return Found{Form::Text, position(*text_at_)};
    }

    bool in_token_ = false;
    uint64_t token_start_ = 0;
    uint64_t previous_end_ = 0;  // R of the token: 0 for the first
    std::optional<uint64_t> text_at_;
};

// A regular file read through its descriptor. Anything else (a FIFO, a
// device, a folder) has no end to read to, or would make the open itself
// wait for a writer: it is never read, and the buffer stays closed.
class regular_file : public std::streambuf {
public:
    explicit regular_file(const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // The path may have changed in between: the file opened decides.
        if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) close();
    }
    ~regular_file() override { close(); }
    regular_file(const regular_file&) = delete;
    regular_file& operator=(const regular_file&) = delete;

    bool is_open() const { return m_fd >= 0; }

protected:
    int_type underflow() override {
        ssize_t n;
        do {
            n = ::read(m_fd, m_buffer.data(), m_buffer.size());
        } while (n < 0 && errno == EINTR);
        // Thrown through the stream's read, which marks the stream bad.
        if (n < 0) throw std::ios_base::failure("read");
        char* begin = m_buffer.data();
        setg(begin, begin, begin + n);
        return n == 0 ? traits_type::eof() : traits_type::to_int_type(*begin);
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (dir == std::ios_base::cur) off -= egptr() - gptr();
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(m_fd, off_t(off), whence);
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data());
        return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
    std::vector<char> m_buffer = std::vector<char>(kBlock);
};

}  // namespace

FL_GET_APP_INFO_RETURN app_info(std::istream& fws) {
    std::optional<Found> found = token_scanner().scan(fws);
    if (!found) YTAR_THROW(xptn_resource_firmware);
    if (found->form == Form::Binary) {
        uint8_t bytes[::vesk::kImageBinaryInfoSize];
        read_at(fws, found->at, bytes);
        return ::vesk::appInfoFromBinary(bytes);
    }
    uint8_t block[::vesk::kImageTextBlockSize];
    read_at(fws, found->at, block);
    return ::vesk::appInfoFromText(block);
}

FL_GET_APP_INFO_RETURN app_info(const std::string& path) {
    regular_file file(path);
    std::istream fws(file.is_open() ? &file : nullptr);
    YTAR_THROW_IF(xptn_resource_file, !fws);
    return app_info(fws);
}

}  // namespace image_file
}  // namespace vesk
}  // namespace ytar
