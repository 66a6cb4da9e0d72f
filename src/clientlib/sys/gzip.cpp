/*
 * Writes and reads one gzip stream piece by piece, as a state machine around zlib's raw deflate.
 * Compress goes from set-up through data and finish to the trailer; Uncompress gathers a header,
 * skips its optional fields, inflates, then checks the trailer. Header and trailer bytes may be
 * split across calls, so they pass through windows of their own (ws..we out, gs..ge in), which
 * each turn of the loop clears before the next state runs. One object serves one direction, since
 * both share state, crc and tmpbuf.
 */
#include "clientlib/sys/gzip.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"
#include "clientlib/support/tunable.h"

namespace {

const unsigned char gz_magic[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

voidpf ZAlloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void ZFree(voidpf, voidpf block) { std::free(block); }

int CompressionLevel() {
  static const int index = q7tunable.GetIndex("zlib.compression.level");
  return Q7Tunable::Value(index);
}

void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLE32(const unsigned char* p) {
  uint32_t v = 0;
  // The cast comes before the shift: a plain byte promotes to int, and one of 0x80 or more shifted
  // by 24 would reach the sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

Gzip::Gzip() : zstream(new z_stream_s) {
  std::memset(zstream, 0, sizeof(*zstream));
  zstream->zalloc = ZAlloc;
  zstream->zfree = ZFree;
}

Gzip::~Gzip() {
  // Compress clears isDeflate when it ends the stream itself; isInflate stays set once inflate has
  // started, so a finished or half-read stream is released here.
  if (isDeflate) deflateEnd(zstream);
  if (isInflate) inflateEnd(zstream);
  delete zstream;
}

bool Gzip::HandOut() {
  if (ws >= we) return true;
  size_t n = static_cast<size_t>(we - ws);
  size_t room = static_cast<size_t>(oe - os);
  // With 8 bytes waiting and room for 3, this copies 3 and returns false; ws keeps the place of
  // the other 5.
  if (n > room) n = room;
  std::memcpy(os, ws, n);
  os += n;
  ws += n;
  return ws >= we;
}

void Gzip::Gather(int n) {
  gs = tmpbuf;
  ge = tmpbuf + n;
}

bool Gzip::GatherIn() {
  if (gs >= ge) return true;
  size_t n = static_cast<size_t>(ge - gs);
  size_t have = is ? static_cast<size_t>(ie - is) : 0;
  if (n > have) n = have;
  if (n) std::memcpy(gs, is, n);
  gs += n;
  if (is) is += n;
  return gs >= ge;
}

int Gzip::Compress(Error* e) {
  for (;;) {
    if (!HandOut()) return 1;
    switch (state) {
      case 0: {
        int level = CompressionLevel();
        if (deflateInit2(zstream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
          e->Set(MsgSupp::DeflateInit);
          return 0;
        }
        isDeflate = true;
        crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
        length = 0;
        ws = gz_magic;
        we = gz_magic + sizeof(gz_magic);
        state = 1;
        break;
      }
      case 1: {
        if (!is) {
          state = 2;
          break;
        }
        zstream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(is));
        zstream->avail_in = static_cast<uInt>(ie - is);
        zstream->next_out = reinterpret_cast<Bytef*>(os);
        zstream->avail_out = static_cast<uInt>(oe - os);
        int r = deflate(zstream, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR) {
          e->Set(MsgSupp::Deflate);
          return 0;
        }
        // Only what deflate took counts: if it took 70 of 100 bytes, crc and length cover those 70
        // and 30 stay in the window. The crc is computed before is moves past them.
        auto used = static_cast<uInt>(reinterpret_cast<const char*>(zstream->next_in) - is);
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(is), used));
        length += used;
        is += used;
        os = reinterpret_cast<char*>(zstream->next_out);
        return 1;
      }
      case 2: {
        zstream->next_in = Z_NULL;
        zstream->avail_in = 0;
        zstream->next_out = reinterpret_cast<Bytef*>(os);
        zstream->avail_out = static_cast<uInt>(oe - os);
        int r = deflate(zstream, Z_FINISH);
        os = reinterpret_cast<char*>(zstream->next_out);
        if (r == Z_STREAM_END) {
          // Cleared before deflateEnd, so the destructor does not end the stream a second time if
          // this fails.
          isDeflate = false;
          if (deflateEnd(zstream) != Z_OK) {
            e->Set(MsgSupp::DeflateEnd);
            return 0;
          }
          state = 3;
          break;
        }
        if (r == Z_OK || r == Z_BUF_ERROR) return 1;
        e->Set(MsgSupp::Deflate);
        return 0;
      }
      case 3:
        PutLE32(tmpbuf, crc);
        PutLE32(tmpbuf + 4, length);
        ws = tmpbuf;
        we = tmpbuf + 8;
        state = 4;
        break;
      default:
        // Reached once HandOut has drained all 8 trailer bytes, so Finished does not turn true
        // while output still waits.
        state = kDone;
        return 0;
    }
  }
}

int Gzip::Uncompress(Error* e) {
  for (;;) {
    if (!GatherIn()) return 1;
    switch (state) {
      case 0:
        if (inflateInit2(zstream, -15) != Z_OK) {
          e->Set(MsgSupp::InflateInit);
          return 0;
        }
        isInflate = true;
        crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
        length = 0;
        Gather(10);
        state = 5;
        break;
      case 5:
        if (tmpbuf[0] != 0x1F || tmpbuf[1] != 0x8B || tmpbuf[2] != 8) {
          e->Set(MsgSupp::MagicHeader);
          return 0;
        }
        hflags = tmpbuf[3];
        state = 6;
        break;
      case 6:
        // Fields follow in this fixed order, and each bit is cleared as its field is taken up.
        // Flags 0x0C lead through 7 and 8 for the extra field, back here, through 9 for the name,
        // back here, then to 10.
        if (hflags & 0x04) {
          hflags &= ~0x04;
          Gather(2);
          state = 7;
        } else if (hflags & 0x08) {
          hflags &= ~0x08;
          state = 9;
        } else if (hflags & 0x10) {
          hflags &= ~0x10;
          state = 9;
        } else if (hflags & 0x02) {
          hflags &= ~0x02;
          // The state stays 6: the next turn gathers these two bytes, which are not compared with
          // anything, and finds this flag gone.
          Gather(2);
        } else {
          state = 10;
        }
        break;
      case 7:
        hxlen = tmpbuf[0] | (tmpbuf[1] << 8);
        state = 8;
        break;
      case 8: {
        // The field can be 65535 bytes long, so it is skipped in the input window, not gathered in
        // tmpbuf. With length 258 and 100 bytes at hand, 158 remain for later calls.
        int have = is ? static_cast<int>(ie - is) : 0;
        int n = have < hxlen ? have : hxlen;
        if (n) is += n;
        hxlen -= n;
        if (hxlen > 0) return 1;
        state = 6;
        break;
      }
      case 9: {
        if (!is) return 1;
        const void* nul = std::memchr(is, 0, static_cast<size_t>(ie - is));
        if (!nul) {
          is = ie;
          return 1;
        }
        is = static_cast<const char*>(nul) + 1;
        state = 6;
        break;
      }
      case 10: {
        if (!is || os == oe) return 1;
        zstream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(is));
        zstream->avail_in = static_cast<uInt>(ie - is);
        zstream->next_out = reinterpret_cast<Bytef*>(os);
        zstream->avail_out = static_cast<uInt>(oe - os);
        int r = inflate(zstream, Z_NO_FLUSH);
        // Counted before r is looked at, since the call that ends the stream can also produce the
        // last data.
        auto made = static_cast<uInt>(reinterpret_cast<char*>(zstream->next_out) - os);
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(os), made));
        length += made;
        os += made;
        is = reinterpret_cast<const char*>(zstream->next_in);
        if (r == Z_STREAM_END) {
          Gather(8);
          state = 11;
          break;
        }
        if (r == Z_OK || r == Z_BUF_ERROR) return 1;
        e->Set(MsgSupp::Inflate);
        return 0;
      }
      case 11:
        // Data that inflates cleanly can still be wrong: the trailer is
        // the only proof that it is what was compressed.
        state = kDone;
        // The state is already kDone, so Finished is true after a mismatch too, and only e tells
        // the two endings apart.
        if (GetLE32(tmpbuf) != crc || GetLE32(tmpbuf + 4) != length) {
          e->Set(MsgSupp::GzipCheck);
        }
        return 0;
      default:
        return 0;
    }
  }
}
