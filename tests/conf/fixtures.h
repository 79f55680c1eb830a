// Texts and keys shared by the configuration tests.
#pragma once

#include <string>

namespace conf::testing {

// Keys are standard base64: 44 characters ending in one '=' encode 32 bytes, and the trailing
// comment gives the bytes.
inline const std::string kPrivateKey = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";  // bytes 1..32
// 64 lowercase hex digits, two per byte, listing the same bytes 1 to 32 named beside kPrivateKey.
inline const std::string kPrivateKeyHex = "010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392";
inline const std::string kObfsPsk = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";  // bytes 0x40..0x5f
// Lowercase hex of the bytes named beside kObfsPsk, 64 digits for 32 bytes.
inline const std::string kObfsPskHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
// Four distinct peer keys, so tests can tell peers apart and check the order they are sorted into
// by public key.
inline const std::string kPeerAA = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=";
inline const std::string kPeer55 = "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVU=";
inline const std::string kPeer11 = "ERERERERERERERERERERERERERERERERERERERERERE=";
inline const std::string kPeer22 = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
// Lengths derive from the text. 44 characters ending in "==" decode to 33 minus 2, which is 31
// bytes. 44 characters without padding decode to 33 bytes. Neither is the 32 a key needs.
inline const std::string kKey31Bytes = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
inline const std::string kKey33Bytes = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// Every interface key, three kinds of endpoint, comments, odd spacing and letter case.
inline const std::string kFullConfig =
    "# exported by the service\n"
    "[Interface]\n"
    "PrivateKey = " + kPrivateKey + "\n"
    "Address = 10.8.0.2/32, fd00::2/128\n"
    "Address = 10.8.0.2\n"
    "DNS = 1.1.1.1, 2606:4700:4700::1111, corp.example\n"
    "ListenPort = 51820\n"
    "MTU = 1380\n"
    "Table = off\n"
    "PreUp = echo pre-up\n"
    "PostUp = echo post-up\n"
    "PreDown = echo pre-down\n"
    "PostDown = echo post-down\n"
    "Jc = 4\n"
    "Jmin = 40\n"
    "Jmax = 70\n"
    "S1 = 15\n"
    "S2 = 68\n"
    "S3 = 0\n"
    "S4 = 12\n"
    "H1 = 1234567\n"
    "H2 = 100-200\n"
    "H3 = 3\n"
    "H4 = 4\n"
    "I1 = <b 0xf6ab3267fa><c><b 0xf6ab><t><r 10>\n"
    "I2 = <b 0x01>\n"
    "I3 =\n"
    "J1 = <b 0x02>\n"
    "ITime = 120\n"
    "obfsPSK = " + kObfsPsk + "   # the packet obfuscation key\n"
    "\n"
    "[Peer]\r\n"
    "PublicKey = " + kPeerAA + "\r\n"
    "PresharedKey = " + kPeer55 + "\r\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
    "Endpoint = 203.0.113.5:51820\r\n"
    "PersistentKeepalive = 25\r\n"
    "\t[PEER]\n"
    "PublicKey = " + kPeer11 + "\n"
    "AllowedIPs = 10.9.0.0/16,10.9.0.0/16\n"
    "Endpoint = [2001:db8::1]:443\n"
    "PersistentKeepalive = off\n"
    "[Peer]\n"
    "publickey=" + kPeer22 + "\n"
    "endpoint=vpn.example.test:51820\n";

}  // namespace conf::testing
