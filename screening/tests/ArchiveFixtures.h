#pragma once
// Small zip and rar archives made by the tests themselves. The zip writer
// can state any size in its headers, so an entry can lie; the rar writers
// make stored (uncompressed) RAR 4 and RAR 5 archives from the published
// layouts, as no Debian tool creates rar files.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qmtest {

inline void PutLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}

inline uint32_t Crc32(const std::string& data) {
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

struct ZipEntry {
    ZipEntry() = default;
    ZipEntry(std::string entryName, std::string entryData) : name(std::move(entryName)), data(std::move(entryData)) {}
    std::string name;
    std::string data;
    bool deflate = true;
    // Writes the data in pieces instead (for entries too large to hold).
    std::function<void(const std::function<void(const std::string&)>&)> stream;
    std::optional<uint32_t> declaredSize; // stated in place of the real size
};

// Raw deflate of everything `feed` gives, with its CRC and length.
inline std::string Deflate(const std::function<void(const std::function<void(const std::string&)>&)>& feed,
                           uint32_t& crc, uint64_t& length) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    crc = 0;
    length = 0;
    const auto pump = [&](const std::string& piece, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = uInt(piece.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed([&](const std::string& piece) {
        crc = uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(piece.size())));
        length += piece.size();
        pump(piece, Z_NO_FLUSH);
    });
    pump(std::string(), Z_FINISH);
    deflateEnd(&z);
    return out;
}

inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
    std::string out, directory;
    for (const ZipEntry& e : entries) {
        uint32_t crc = 0;
        uint64_t length = 0;
        std::string packed;
        const auto feed = [&](const std::function<void(const std::string&)>& sink) {
            if (e.stream)
                e.stream(sink);
            else
                sink(e.data);
        };
        if (e.deflate) {
            packed = Deflate(feed, crc, length);
        } else {
            feed([&](const std::string& piece) { packed += piece; });
            crc = Crc32(packed);
            length = packed.size();
        }
        const uint32_t stated = e.declaredSize ? *e.declaredSize : uint32_t(length);
        const uint32_t offset = uint32_t(out.size());
        const auto header = [&](std::string& h, bool central) {
            PutLe(h, central ? 0x02014b50 : 0x04034b50, 4);
            if (central) PutLe(h, 20, 2);
            PutLe(h, 20, 2);                // version needed
            PutLe(h, 0, 2);                 // flags
            PutLe(h, e.deflate ? 8 : 0, 2); // method
            PutLe(h, 0, 2);                 // time
            PutLe(h, (40 << 9) | 33, 2);    // 2020-01-01
            PutLe(h, crc, 4);
            PutLe(h, packed.size(), 4);
            PutLe(h, stated, 4);
            PutLe(h, e.name.size(), 2);
            PutLe(h, 0, 2); // extra
            if (central) {
                PutLe(h, 0, 2); // comment
                PutLe(h, 0, 2); // disk
                PutLe(h, 0, 2); // internal attributes
                PutLe(h, 0, 4); // external attributes
                PutLe(h, offset, 4);
            }
            h += e.name;
        };
        header(out, false);
        out += packed;
        header(directory, true);
    }
    const uint32_t directoryOffset = uint32_t(out.size());
    out += directory;
    PutLe(out, 0x06054b50, 4);
    PutLe(out, 0, 4);
    PutLe(out, entries.size(), 2);
    PutLe(out, entries.size(), 2);
    PutLe(out, directory.size(), 4);
    PutLe(out, directoryOffset, 4);
    PutLe(out, 0, 2);
    return out;
}

struct RarEntry {
    std::string name;
    std::string data;
};

// RAR 4: marker block, archive header, one stored file header per entry,
// end block. Header CRCs are the low 16 bits of the CRC-32 of the header
// from its type byte on.
inline std::string MakeRar4(const std::vector<RarEntry>& entries) {
    std::string out("Rar!\x1a\x07\x00", 7);
    const auto block = [&](const std::string& body) { // body from the type byte on
        PutLe(out, Crc32(body) & 0xFFFF, 2);
        out += body;
    };
    std::string archiveHeader;
    PutLe(archiveHeader, 0x73, 1);
    PutLe(archiveHeader, 0, 2);
    PutLe(archiveHeader, 13, 2);
    PutLe(archiveHeader, 0, 6);
    block(archiveHeader);
    for (const RarEntry& e : entries) {
        std::string h;
        PutLe(h, 0x74, 1);
        PutLe(h, 0x8000, 2); // a data area follows
        PutLe(h, 32 + e.name.size(), 2);
        PutLe(h, e.data.size(), 4); // packed
        PutLe(h, e.data.size(), 4); // unpacked
        PutLe(h, 0, 1);             // MS-DOS host
        PutLe(h, Crc32(e.data), 4);
        PutLe(h, uint32_t((40 << 9) | 33) << 16, 4);
        PutLe(h, 20, 1);   // version 2.0 to unpack
        PutLe(h, 0x30, 1); // stored
        PutLe(h, e.name.size(), 2);
        PutLe(h, 0x20, 4); // archive attribute
        h += e.name;
        block(h);
        out += e.data;
    }
    std::string end;
    PutLe(end, 0x7B, 1);
    PutLe(end, 0x4000, 2);
    PutLe(end, 7, 2);
    block(end);
    return out;
}

inline void PutVint(std::string& out, uint64_t value) {
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(char(byte));
    } while (value);
}

// RAR 5: signature, main header, one stored file header per entry, end
// header. A header is its CRC-32, its size (vint) and the fields.
inline std::string MakeRar5(const std::vector<RarEntry>& entries) {
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    const auto header = [&](const std::string& fields) {
        std::string sized;
        PutVint(sized, fields.size());
        sized += fields;
        PutLe(out, Crc32(sized), 4);
        out += sized;
    };
    std::string main;
    PutVint(main, 1); // main archive header
    PutVint(main, 0); // header flags
    PutVint(main, 0); // archive flags
    header(main);
    for (const RarEntry& e : entries) {
        std::string f;
        PutVint(f, 2);   // file header
        PutVint(f, 0x2); // a data area follows
        PutVint(f, e.data.size());
        PutVint(f, 0x4); // data CRC present
        PutVint(f, e.data.size());
        PutVint(f, 0x20); // attributes
        PutLe(f, Crc32(e.data), 4);
        PutVint(f, 0); // version 0, stored, smallest dictionary
        PutVint(f, 0); // Windows host
        PutVint(f, e.name.size());
        f += e.name;
        header(f);
        out += e.data;
    }
    std::string end;
    PutVint(end, 5);
    PutVint(end, 0);
    PutVint(end, 0);
    header(end);
    return out;
}

} // namespace qmtest
