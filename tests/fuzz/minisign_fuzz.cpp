// minisign signature parsing and verification: whatever the signature text and the signed data,
// only the one genuine signature of the genuine data verifies (Ed25519 as libsodium checks it is
// not malleable). Input: the data, "\n--\n", the .minisig text.
#include <algorithm>

#include "fuzz_support.hpp"
#include "plugins/updater/minisign.hpp"

namespace {

using namespace lumora::plugins::updater;

// A key pair made with `minisign -G` for this harness only; the secret key was thrown away.
constexpr std::string_view public_key_file =
    "untrusted comment: minisign public key C803E6E0D3155E9\n"
    "RWTpVTENbj6ADKDFaQ4EZQL5+ZJ8D2ZECe3j5JB5/1f4UPNVnRKAtZ0j\n";
// An input without the separator is taken as signature text alone and is checked against these
// bytes, so the signature can be varied without also having to reproduce the message.
constexpr std::string_view genuine_data = "lumora update build for the fuzzer";
constexpr std::string_view genuine_signature_file =
    "untrusted comment: signature from minisign secret key\n"
    "RUTpVTENbj6ADPPrbMiDmSvPGKXdT+tSa8ASa3IKsh9g+GofJP1tQglUjXnVfkOjl6cGxbzt1dhJXMUQzcxuOk5Kf7jl/S0rxwM=\n"
    "trusted comment: timestamp:1767225600\tfile:msg\tversion:0.2.2\n"
    "5LE2qD075a1gMMDb87QeshrV3iBoidaTSvL4x1nR7FK3q98TOV06oxbgH7cXMV2MdzrdW2AC8x8KhoMx6zwfBg==\n";

// Both members come from the constants above and stay unchanged for the whole run; each input's
// result is compared with them.
struct Fixed {
  PublicKey key;
  Signature genuine;
};

// Built once, on the first input. The genuine signature has to parse and verify here, since with a
// broken pair no input would verify and the later checks would never be reached.
const Fixed& fixed() {
  static const Fixed f = [] {
    auto key = parse_public_key(public_key_file);
    auto genuine = parse_signature(genuine_signature_file);
    lumora::fuzz::check(key && genuine, "the harness's own key or signature does not parse");
    std::span data(reinterpret_cast<const std::uint8_t*>(genuine_data.data()), genuine_data.size());
    lumora::fuzz::check(verify(data, genuine.value(), key.value()).has_value(), "the genuine signature does not verify");
    return Fixed{key.value(), genuine.value()};
  }();
  return f;
}

// Compares every parsed field, so a changed trusted comment or global signature counts as a
// different signature even when the main signature bytes agree.
bool same(const Signature& a, const Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto& f = fixed();
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  constexpr std::string_view separator = "\n--\n";
  // The first separator decides; a later one stays in the signature text. For "abc\n--\nxyz", cut
  // is 3, the data is "abc" and the text starts at 7.
  auto cut = input.find(separator);
  std::string_view data = cut == std::string_view::npos ? genuine_data : input.substr(0, cut);
  std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + separator.size());

  // The same text goes through both readers. A refusal by one moves on to the next instead of
  // returning, because the other may still accept it.
  for (bool encoded : {false, true}) {
    auto signature = encoded ? decode_signature(text) : parse_signature(text);
    if (!signature) continue;
    (void)trusted_comment_field(signature->trusted_comment, "version");
    std::span signed_bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    auto verified = verify(signed_bytes, signature.value(), f.key);
    if (!verified) continue;
    // Parsed fields are compared rather than the text, so a differently written text that parses
    // to the genuine fields is no finding.
    lumora::fuzz::check(data == genuine_data && same(signature.value(), f.genuine),
                        "a signature other than the genuine one verifies", std::string(input));
    lumora::fuzz::check(verified.value() == f.genuine.trusted_comment, "verification gives another trusted comment");
  }
  return 0;
}
