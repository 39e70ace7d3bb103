#pragma once

// The zip container of the backup archive.
//
// The writer is our own: the archive fixes header fields (version 20, only
// the UTF-8 name bit, no data descriptor) that general zip libraries set
// otherwise. Entries are raw-deflated at level 1 straight to the file behind
// a placeholder local header that is filled in once the entry's sizes and
// CRC are known.
//
// The reader sits on libzip opened without its consistency checks, so that
// duplicate names and the like reach our own checks with our texts; entry
// data is taken compressed and inflated here in bounded steps, so a lying
// size stops at the declared length instead of filling memory.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct zip;
struct z_stream_s;

namespace veltrane {

class ZipWriter {
public:
    // Creates or truncates `path` (a temporary name of the caller's; a
    // link there is refused). FileSystemError on failure.
    explicit ZipWriter(const QString &path);
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    void beginEntry(const QByteArray &name);
    void write(const char *data, std::size_t size);
    // Completes the entry's header and flushes the buffered output.
    void endEntry();
    // Writes the central directory, closes the file and flushes it to the
    // device.
    void finish();

private:
    struct Entry;
    void put(const char *data, std::size_t size);
    void flush();
    void deflateChunk(const char *data, std::size_t size, int mode);

    QString m_path;
    int m_fd = -1;
    QByteArray m_buffer;
    std::uint64_t m_offset = 0; // bytes emitted so far (file offset of the buffer's end)
    std::unique_ptr<z_stream_s> m_stream;
    std::vector<Entry> m_entries;
    bool m_inEntry = false;
};

struct ZipEntryInfo {
    QByteArray name;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    bool encrypted = false;
    std::uint32_t externalAttributes = 0;
};

class ZipReader {
public:
    // Takes ownership of `fd`. A file that is no zip fails with a
    // FormatError carrying libzip's text.
    explicit ZipReader(int fd);
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    std::int64_t count() const;
    ZipEntryInfo entry(std::int64_t index) const;

    // Streams the entry's uncompressed bytes to `sink` in chunks of at most
    // 64 KiB. FormatError "Backup decompression exceeded its declared size."
    // as soon as more than info.size bytes would come out, "Damaged backup
    // entry." for a broken stream, a short one or a CRC mismatch.
    void read(std::int64_t index, const ZipEntryInfo &info,
              const std::function<void(const char *, std::size_t)> &sink) const;

private:
    zip *m_archive = nullptr;
};

} // namespace veltrane
