/*
 * Writes zip archives to a file descriptor and reads them back through libzip. A ZipWriter is
 * driven as beginEntry, write and endEntry for one entry after another, then finish once; data
 * passes through deflateChunk, put and flush, while m_entries keeps the CRC, sizes and offset that
 * endEntry patches into the local header and finish repeats in the central directory. A ZipReader
 * leaves finding the entries to libzip, but inflates, counts and checksums their data itself on
 * the way to the caller's sink. Failures leave as exceptions, and the destructors release what is
 * still open.
 */
#include "data/backup/backup_zip.h"

#include "util/errors.h"

#include <QDateTime>
#include <QFile>

#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace veltrane {

namespace {

constexpr std::size_t kZipChunk = 64 * 1024;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDeflate = 8;
// The Unix mode belongs in the upper 16 bits of the external attributes, hence the shift: 0644 is
// 0x1A4, stored as 0x01A40000.
constexpr std::uint32_t kUnixMode0644 = 0644u << 16;

void put16(char *p, std::uint16_t v)
{
    p[0] = char(v & 0xFF);
    p[1] = char(v >> 8);
}
// Lowest byte first whatever the host's byte order, as zip fields require: 0x04034b50 comes out as
// 50 4b 03 04.
void put32(char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xFF);
}

// The reason in the text is taken from errno as it stands on entry.
[[noreturn]] void writeFailure(const QString &path)
{
    throw FileSystemError(QStringLiteral("Could not write the archive (") + path + QStringLiteral("): ")
                          + QString::fromLocal8Bit(std::strerror(errno)));
}

// Guards the 32-bit header fields: 4294967295 still passes, 4294967296 throws instead of wrapping
// to 0.
std::uint32_t narrow(std::uint64_t v)
{
    // The archive's limits keep every size and offset far below 4 GiB.
    if (v > 0xFFFFFFFFu)
        throw FormatError(QStringLiteral("Backup exceeds supported size."));
    return std::uint32_t(v);
}

[[noreturn]] void damaged() { throw FormatError(QStringLiteral("Damaged backup entry.")); }
[[noreturn]] void overDeclared() { throw FormatError(QStringLiteral("Backup decompression exceeded its declared size.")); }

} // namespace

struct ZipWriter::Entry {
    QByteArray name;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    // Where the entry's local header starts, which endEntry needs for its patch and finish for the
    // directory.
    std::uint64_t offset = 0;
};

ZipWriter::ZipWriter(const QString &path) : m_path(path), m_stream(std::make_unique<z_stream_s>())
{
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0)
        writeFailure(path);
    m_buffer.reserve(int(4 * kZipChunk));
}

// Covers a writer abandoned halfway: m_inEntry tells whether zlib state is still allocated, m_fd
// whether finish has already closed the file. The file itself stays on disk, and without finish it
// has no central directory.
ZipWriter::~ZipWriter()
{
    if (m_inEntry)
        deflateEnd(m_stream.get());
    if (m_fd >= 0)
        ::close(m_fd);
}

void ZipWriter::put(const char *data, std::size_t size)
{
    m_buffer.append(data, qsizetype(size));
    // Counts buffered bytes as written, so an offset taken from m_offset is right before the
    // buffer has reached the file.
    m_offset += size;
    if (std::size_t(m_buffer.size()) >= 4 * kZipChunk)
        flush();
}

void ZipWriter::flush()
{
    const char *p = m_buffer.constData();
    std::size_t left = std::size_t(m_buffer.size());
    while (left > 0) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            writeFailure(m_path);
        }
        p += n;
        left -= std::size_t(n);
    }
    m_buffer.clear();
}

void ZipWriter::beginEntry(const QByteArray &name)
{
    Entry e;
    e.name = name;
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    // Zip keeps seconds in steps of two to fit 16 bits: 13:45:30 becomes 13 << 11 | 45 << 5 | 15,
    // which is 28079.
    e.time = std::uint16_t((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    // The year field counts from 1980, so a clock set earlier is raised to that year rather than
    // going negative.
    e.date = std::uint16_t(((std::max(d.year(), 1980) - 1980) << 9) | (d.month() << 5) | d.day());
    e.offset = m_offset;
    // The one z_stream serves entry after entry; zeroing it also selects zlib's default allocator.
    std::memset(m_stream.get(), 0, sizeof(z_stream_s));
    // Negative window bits ask for raw deflate, without the zlib header and trailer that a zip
    // entry must not have.
    if (deflateInit2(m_stream.get(), 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    // Set only after zlib's setup succeeded, so the destructor does not end a stream that was
    // never started.
    m_inEntry = true;
    // Placeholder header; its CRC and sizes are filled in by endEntry.
    char header[30] = {};
    put32(header, 0x04034b50);
    put16(header + 4, kVersion);
    put16(header + 6, kUtf8Flag);
    put16(header + 8, kDeflate);
    put16(header + 10, e.time);
    put16(header + 12, e.date);
    put16(header + 26, std::uint16_t(name.size()));
    put(header, sizeof header);
    put(name.constData(), std::size_t(name.size()));
    m_entries.push_back(std::move(e));
}

void ZipWriter::deflateChunk(const char *data, std::size_t size, int mode)
{
    z_stream_s &z = *m_stream;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z.avail_in = uInt(size);
    char out[kZipChunk];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(out);
        z.avail_out = sizeof out;
        rc = deflate(&z, mode);
        // Z_BUF_ERROR is let through: it merely says that the extra call after an exactly filled
        // buffer had nothing more to give.
        if (rc == Z_STREAM_ERROR)
            throw std::runtime_error("deflate failed");
        const std::size_t produced = sizeof out - z.avail_out;
        // The compressed size is summed here, from what deflate really produced, since it is not
        // known beforehand.
        put(out, produced);
        m_entries.back().compressed += produced;
    } while (z.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
}

void ZipWriter::write(const char *data, std::size_t size)
{
    Entry &e = m_entries.back();
    e.crc = std::uint32_t(crc32_z(e.crc, reinterpret_cast<const Bytef *>(data), size));
    e.size += size;
    while (size > 0) {
        // Steps of 64 KiB keep the length within zlib's uInt: 150000 bytes go as 65536, 65536 and
        // 18928.
        const std::size_t step = std::min(size, kZipChunk);
        deflateChunk(data, step, Z_NO_FLUSH);
        data += step;
        size -= step;
    }
}

void ZipWriter::endEntry()
{
    deflateChunk(nullptr, 0, Z_FINISH);
    deflateEnd(m_stream.get());
    // Cleared before flush can throw, or the destructor would end the same stream twice.
    m_inEntry = false;
    // The placeholder header may still sit in the buffer. Patching first would let the later write
    // put its zeros over the real values.
    flush();
    const Entry &e = m_entries.back();
    char fields[12];
    put32(fields, e.crc);
    put32(fields + 4, narrow(e.compressed));
    put32(fields + 8, narrow(e.size));
    // The CRC, compressed size and size lie side by side from byte 14 of the local header. pwrite
    // leaves the file position alone, so the next entry still lands at the end.
    if (::pwrite(m_fd, fields, sizeof fields, off_t(e.offset + 14)) != ssize_t(sizeof fields))
        writeFailure(m_path);
}

void ZipWriter::finish()
{
    // Taken before the first directory record is put, so the difference from m_offset below is the
    // directory's length.
    const std::uint64_t directoryStart = m_offset;
    for (const Entry &e : m_entries) {
        char h[46] = {};
        put32(h, 0x02014b50);
        put16(h + 4, kVersion);
        put16(h + 6, kVersion);
        put16(h + 8, kUtf8Flag);
        put16(h + 10, kDeflate);
        put16(h + 12, e.time);
        put16(h + 14, e.date);
        put32(h + 16, e.crc);
        put32(h + 20, narrow(e.compressed));
        put32(h + 24, narrow(e.size));
        put16(h + 28, std::uint16_t(e.name.size()));
        put32(h + 38, kUnixMode0644);
        put32(h + 42, narrow(e.offset));
        put(h, sizeof h);
        put(e.name.constData(), std::size_t(e.name.size()));
    }
    char end[22] = {};
    put32(end, 0x06054b50);
    put16(end + 8, std::uint16_t(m_entries.size()));
    put16(end + 10, std::uint16_t(m_entries.size()));
    put32(end + 12, narrow(m_offset - directoryStart));
    put32(end + 16, narrow(directoryStart));
    put(end, sizeof end);
    flush();
    const int fd = m_fd;
    // Given up before close is checked: if close fails, the exception must not lead the destructor
    // to close the same number again.
    m_fd = -1;
    if (::close(fd) != 0)
        writeFailure(m_path);
    // Once more for appending, to flush it to the device before anyone
    // renames or copies it.
    const int again = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (again < 0)
        writeFailure(m_path);
    const int rc = ::fsync(again);
    ::close(again);
    if (rc != 0)
        writeFailure(m_path);
}

ZipReader::ZipReader(int fd)
{
    int error = 0;
    // No ZIP_CHECKCONS: duplicates and odd fields are ours to judge.
    m_archive = zip_fdopen(fd, ZIP_RDONLY, &error);
    // libzip takes the descriptor over only on success. On failure it is closed here, because a
    // throwing constructor gets no destructor call.
    if (!m_archive) {
        ::close(fd);
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        const QString text = QString::fromUtf8(zip_error_strerror(&e));
        zip_error_fini(&e);
        throw FormatError(QStringLiteral("Not a readable zip archive: ") + text);
    }
}

ZipReader::~ZipReader()
{
    if (m_archive)
        zip_discard(m_archive);
}

std::int64_t ZipReader::count() const { return zip_get_num_entries(m_archive, 0); }

ZipEntryInfo ZipReader::entry(std::int64_t index) const
{
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW returns the name's bytes as stored, without libzip converting their character
    // set.
    if (zip_stat_index(m_archive, zip_uint64_t(index), ZIP_FL_ENC_RAW, &st) != 0)
        damaged();
    ZipEntryInfo info;
    if (st.valid & ZIP_STAT_NAME)
        info.name = QByteArray(st.name);
    // A field libzip does not mark valid holds no usable value and is reported as 0.
    info.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    info.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    info.crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    info.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
    info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_archive, zip_uint64_t(index), 0, &system, &attributes) == 0)
        info.externalAttributes = attributes;
    return info;
}

// The sink receives data before the final size and CRC test, so what it collected counts only once
// read has returned.
void ZipReader::read(std::int64_t index, const ZipEntryInfo &info,
                     const std::function<void(const char *, std::size_t)> &sink) const
{
    struct FileCloser {
        zip_file_t *f;
        ~FileCloser()
        {
            if (f)
                zip_fclose(f);
        }
    };
    // ZIP_FL_COMPRESSED hands out the stored bytes as they are, leaving the inflating and the CRC
    // test to this method.
    FileCloser file{zip_fopen_index(m_archive, zip_uint64_t(index), ZIP_FL_COMPRESSED)};
    if (!file.f)
        damaged();

    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    const auto deliver = [&](const char *data, std::size_t n) {
        crc = std::uint32_t(crc32_z(crc, reinterpret_cast<const Bytef *>(data), n));
        produced += n;
        sink(data, n);
    };
    std::unique_ptr<char[]> in(new char[kZipChunk]);
    std::unique_ptr<char[]> out(new char[kZipChunk]);

    if (info.method == 0) {
        for (;;) {
            const zip_int64_t n = zip_fread(file.f, in.get(), kZipChunk);
            if (n < 0)
                damaged();
            if (n == 0)
                break;
            // produced never passes info.size, as this test comes before each delivery, so the
            // subtraction cannot wrap.
            if (std::uint64_t(n) > info.size - produced)
                overDeclared();
            deliver(in.get(), std::size_t(n));
        }
    } else {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK)
            throw std::bad_alloc();
        // Frees the inflate state on the throwing paths too, including an exception from the sink.
        struct InflateEnd {
            z_stream *z;
            ~InflateEnd() { inflateEnd(z); }
        } guard{&z};
        bool ended = false;
        while (!ended) {
            const zip_int64_t n = zip_fread(file.f, in.get(), kZipChunk);
            if (n < 0)
                damaged();
            if (n == 0)
                break;
            z.next_in = reinterpret_cast<Bytef *>(in.get());
            z.avail_in = uInt(n);
            bool filled = false;
            // A full output buffer may mean zlib holds more output although the input is used up,
            // so filled forces another call.
            while (!ended && (z.avail_in > 0 || filled)) {
                // Room for one byte past the declared size at most: that byte
                // proves a lie without inflating any further.
                const std::uint64_t room = std::min<std::uint64_t>(kZipChunk, info.size - produced + 1);
                // For a declared size of 100000 the first room is 65536, the next 34465. Filling
                // that second one means one byte too many, and it throws before delivery. With
                // everything produced, room is 1, enough for the stream's end mark to be read.
                z.next_out = reinterpret_cast<Bytef *>(out.get());
                z.avail_out = uInt(room);
                const int rc = inflate(&z, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                    damaged();
                const std::size_t got = std::size_t(room - z.avail_out);
                filled = z.avail_out == 0;
                if (got > info.size - produced)
                    overDeclared();
                if (got > 0)
                    deliver(out.get(), got);
                if (rc == Z_STREAM_END)
                    ended = true;
                else if (rc == Z_BUF_ERROR && got == 0)
                    break;
            }
        }
        // The data ran out before deflate's end mark, so the entry is cut short even if the byte
        // count happens to fit.
        if (!ended)
            damaged();
    }
    if (produced != info.size || crc != info.crc)
        damaged();
}

} // namespace veltrane
