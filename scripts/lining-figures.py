#!/usr/bin/env python3
"""Makes a lining-figure copy of a Cormorant Garamond .ttf file.

Qt's text engine cannot switch on the OpenType feature 'lnum', so the copy's
character map sends the digits 0-9 to the lining-figure glyphs (zero.lf ..
nine.lf) instead of the old-style ones. Its full, unique and PostScript names
gain "Lining", and where the legacy family name carries the weight
("Cormorant Garamond SemiBold") it becomes the typographic family, style
"Regular", so that Qt finds the weight under the one family. No glyph, metric
or layout table is touched.

Usage: lining-figures.py <original.ttf> <copy.ttf>
Only the Python standard library is needed.
"""
import struct
import sys

DIGIT_GLYPHS = ['zero.lf', 'one.lf', 'two.lf', 'three.lf', 'four.lf',
                'five.lf', 'six.lf', 'seven.lf', 'eight.lf', 'nine.lf']


def read_tables(data):
    count = struct.unpack('>H', data[4:6])[0]
    tables = {}
    for i in range(count):
        tag, _, offset, length = struct.unpack('>4sIII', data[12 + 16 * i:28 + 16 * i])
        tables[tag.decode('latin-1')] = (offset, data[offset:offset + length])
    return tables


def glyph_names(post):
    if struct.unpack('>I', post[:4])[0] != 0x00020000:
        sys.exit('the post table carries no glyph names (format 2 expected)')
    count = struct.unpack('>H', post[32:34])[0]
    indexes = struct.unpack('>%dH' % count, post[34:34 + 2 * count])
    pos, extra = 34 + 2 * count, []
    while pos < len(post):
        size = post[pos]
        extra.append(post[pos + 1:pos + 1 + size].decode('latin-1'))
        pos += 1 + size
    return [None if i < 258 else extra[i - 258] for i in indexes]


def decode_format4(table, offset):
    seg2 = struct.unpack('>H', table[offset + 6:offset + 8])[0]
    seg = seg2 // 2
    base = offset + 14
    ends = struct.unpack('>%dH' % seg, table[base:base + seg2])
    starts = struct.unpack('>%dH' % seg, table[base + seg2 + 2:base + 2 * seg2 + 2])
    deltas = struct.unpack('>%dh' % seg, table[base + 2 * seg2 + 2:base + 3 * seg2 + 2])
    range_pos = base + 3 * seg2 + 2
    ranges = struct.unpack('>%dH' % seg, table[range_pos:range_pos + seg2])
    mapping = {}
    for i in range(seg):
        for code in range(starts[i], ends[i] + 1):
            if code == 0xFFFF:
                continue
            if ranges[i] == 0:
                glyph = (code + deltas[i]) & 0xFFFF
            else:
                at = range_pos + 2 * i + ranges[i] + 2 * (code - starts[i])
                glyph = struct.unpack('>H', table[at:at + 2])[0]
                if glyph:
                    glyph = (glyph + deltas[i]) & 0xFFFF
            if glyph:
                mapping[code] = glyph
    return mapping


def encode_format4(mapping, language):
    # One segment per run of consecutive codes with consecutive glyphs.
    segments = []
    for code in sorted(mapping):
        glyph = mapping[code]
        if segments and code == segments[-1][1] + 1 and glyph - code == segments[-1][2]:
            segments[-1][1] = code
        else:
            segments.append([code, code, glyph - code])
    segments.append([0xFFFF, 0xFFFF, 1])
    count = len(segments)
    search = 2 ** (count.bit_length() - 1)
    body = struct.pack('>HHHH', count * 2, search * 2, search.bit_length() - 1, count * 2 - search * 2)
    body += struct.pack('>%dH' % count, *[s[1] for s in segments]) + b'\0\0'
    body += struct.pack('>%dH' % count, *[s[0] for s in segments])
    body += struct.pack('>%dh' % count, *[((s[2] + 0x8000) & 0xFFFF) - 0x8000 for s in segments])
    body += b'\0\0' * count
    return struct.pack('>HHH', 4, 6 + len(body), language) + body


def remap_cmap(cmap, digit_glyphs):
    version, count = struct.unpack('>HH', cmap[:4])
    records = [struct.unpack('>HHI', cmap[4 + 8 * i:12 + 8 * i]) for i in range(count)]
    offsets = sorted({r[2] for r in records})
    rebuilt = {}
    for offset in offsets:
        fmt = struct.unpack('>H', cmap[offset:offset + 2])[0]
        if fmt != 4:
            sys.exit('character map format %d is not handled' % fmt)
        language = struct.unpack('>H', cmap[offset + 4:offset + 6])[0]
        mapping = decode_format4(cmap, offset)
        for digit, glyph in enumerate(digit_glyphs):
            mapping[0x30 + digit] = glyph
        rebuilt[offset] = encode_format4(mapping, language)
    out, placed = b'', {}
    header_size = 4 + 8 * count
    for offset in offsets:
        placed[offset] = header_size + len(out)
        out += rebuilt[offset]
    head = struct.pack('>HH', version, count)
    for platform, encoding, offset in records:
        head += struct.pack('>HHI', platform, encoding, placed[offset])
    return head + out


def rename(name):
    fmt, count, storage = struct.unpack('>HHH', name[:6])
    records = []
    for i in range(count):
        platform, encoding, language, name_id, length, offset = struct.unpack(
            '>HHHHHH', name[6 + 12 * i:18 + 12 * i])
        raw = name[storage + offset:storage + offset + length]
        records.append([platform, encoding, language, name_id, raw])

    def text(record):
        return record[4].decode('utf-16-be' if record[0] in (0, 3) else 'latin-1')

    def encode(record, value):
        return value.encode('utf-16-be' if record[0] in (0, 3) else 'latin-1')

    by_id = {}
    for r in records:
        if r[0] == 3:
            by_id.setdefault(r[3], text(r))
    postscript = by_id[6] + 'Lining'
    typographic = by_id.get(16)
    for r in records:
        if r[3] == 4:
            r[4] = encode(r, text(r) + ' Lining')
        elif r[3] == 6:
            r[4] = encode(r, postscript)
        elif r[3] == 3:
            r[4] = encode(r, postscript + '; derived for Veltrane')
        elif r[3] == 1 and typographic and typographic != text(r):
            r[4] = encode(r, typographic)
        elif r[3] == 2 and typographic and typographic != by_id[1]:
            r[4] = encode(r, 'Regular')
    strings, out = b'', b''
    for platform, encoding, language, name_id, raw in records:
        out += struct.pack('>HHHHHH', platform, encoding, language, name_id, len(raw), len(strings))
        strings += raw
    return struct.pack('>HHH', 0, count, 6 + 12 * count) + out + strings


def checksum(data):
    data += b'\0' * (-len(data) % 4)
    return sum(struct.unpack('>%dI' % (len(data) // 4), data)) & 0xFFFFFFFF


def assemble(original, tables):
    tags = sorted(tables)
    count = len(tags)
    search = 2 ** (count.bit_length() - 1)
    header = original[:4] + struct.pack('>HHHH', count, search * 16, search.bit_length() - 1,
                                        count * 16 - search * 16)
    # Tables keep the order they had in the file.
    order = sorted(tags, key=lambda t: tables[t][0])
    offset = 12 + 16 * count
    placed = {}
    body = b''
    for tag in order:
        data = tables[tag][1]
        if tag == 'head':
            data = data[:8] + b'\0\0\0\0' + data[12:]
        placed[tag] = offset + len(body)
        body += data + b'\0' * (-len(data) % 4)
    directory = b''
    for tag in tags:
        data = tables[tag][1]
        if tag == 'head':
            data = data[:8] + b'\0\0\0\0' + data[12:]
        directory += struct.pack('>4sIII', tag.encode('latin-1'), checksum(data), placed[tag], len(data))
    font = bytearray(header + directory + body)
    adjustment = (0xB1B0AFBA - checksum(bytes(font))) & 0xFFFFFFFF
    font[placed['head'] + 8:placed['head'] + 12] = struct.pack('>I', adjustment)
    return bytes(font)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    original = open(sys.argv[1], 'rb').read()
    tables = read_tables(original)
    names = glyph_names(tables['post'][1])
    try:
        digit_glyphs = [names.index(n) for n in DIGIT_GLYPHS]
    except ValueError as missing:
        sys.exit('no lining-figure glyph: %s' % missing)
    tables['cmap'] = (tables['cmap'][0], remap_cmap(tables['cmap'][1], digit_glyphs))
    tables['name'] = (tables['name'][0], rename(tables['name'][1]))
    open(sys.argv[2], 'wb').write(assemble(original, tables))


if __name__ == '__main__':
    main()
