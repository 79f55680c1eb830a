/*
 * Turns an access key's text into its JSON record. Decode trims the text, drops the prefix and
 * decodes the base64, then uses the first four bytes to decide whether the rest is plain or a zlib
 * stream for Inflate, and parses the JSON. Inflate checks the zlib header itself so that Decode
 * can tell text that was never compressed from a damaged stream.
 */
#include "core/vpnkey/vpnkey.h"

#include <zlib.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace core::vpnkey {

base::Result<std::string> Inflate(std::string_view data, bool* bad_header) {
  *bad_header = false;
  // The header as a zlib reader checks it: deflate, a window of at most 32 KiB, the check bits,
  // and no preset dictionary (none can be supplied).
  if (data.size() < 2) {
    *bad_header = true;
    return base::errors::New("zlib: invalid header");
  }
  // CMF and FLG together form a 16-bit value that must be a multiple of 31, and bit 0x20 of FLG
  // asks for a preset dictionary.
  auto cmf = static_cast<uint8_t>(data[0]), flg = static_cast<uint8_t>(data[1]);
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((uint32_t(cmf) << 8 | flg) % 31) != 0 || (flg & 0x20) != 0) {
    *bad_header = true;
    return base::errors::New("zlib: invalid header");
  }

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::errors::New("zlib: cannot start inflating");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // Each pass fills the 16 KiB buffer at most once and appends what it produced; inflate answers
  // Z_OK while it still makes progress, so the loop ends on stream end or on any error.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  std::string msg = zs.msg ? zs.msg : "";
  size_t consumed = zs.total_in;
  inflateEnd(&zs);
  switch (rc) {
    case Z_STREAM_END:
      return out;  // bytes after the checksum are ignored
    case Z_BUF_ERROR:
      return base::errors::New("unexpected EOF");  // the stream broke off
    case Z_DATA_ERROR:
      if (msg == "incorrect data check") return base::errors::New("zlib: invalid checksum");
      // total_in also counts the two header bytes, so subtracting them gives an offset within the
      // deflate data: with 10 bytes consumed the message names offset 8.
      return base::Errorf("flate: corrupt input before offset %d", consumed >= 2 ? consumed - 2 : 0);
    case Z_MEM_ERROR:
      return base::errors::New("zlib: out of memory");
    default:
      return base::Errorf("zlib: %s", msg.empty() ? "inflate failed" : msg);
  }
}

base::Result<DecodedKey> Decode(std::string_view key) {
  std::string_view text = base::TrimSpace(key);
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  if (text.empty()) return base::errors::New("empty key");

  auto raw = base::DecodeBase64(text, base::Base64::kRawURL);
  if (!raw) return base::Errorf("base64 decode: %w", raw.error());

  std::string payload;
  if (raw->size() >= 4) {
    uint32_t prefix = uint32_t(uint8_t((*raw)[0])) << 24 | uint32_t(uint8_t((*raw)[1])) << 16 |
                      uint32_t(uint8_t((*raw)[2])) << 8 | uint8_t((*raw)[3]);
    // Only whether the big-endian prefix is zero matters here; zero means the rest is uncompressed
    // JSON.
    if (prefix == 0) {
      payload = raw->substr(4);
    } else {
      bool bad_header = false;
      auto inflated = Inflate(std::string_view(*raw).substr(4), &bad_header);
      // A JSON text starts with "{", so its first four bytes are nonzero and bytes 4 and 5 go to
      // the header check; when they fail it, the whole decoded text is the payload.
      if (bad_header) payload = std::move(*raw);  // plain JSON without prefix or compression
      else if (!inflated) return base::Errorf("decompress: %w", inflated.error());
      else payload = std::move(*inflated);
    }
  } else {
    payload = std::move(*raw);
  }

  auto decoded = base::json::Unmarshal<DecodedKey>(payload);
  if (!decoded) return base::Errorf("json parse: %w", decoded.error());
  if (decoded->APIKey.empty()) return base::errors::New("api_key is missing in key");
  return std::move(*decoded);
}

}  // namespace core::vpnkey
