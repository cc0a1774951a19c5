/*
 * Parses absolute URLs into stored parts and writes them back in a normalized form. Parsing
 * removes blanks, splits off the scheme, and for http, https, ws and wss takes the authority first
 * and then the path, query and fragment; for other schemes the remainder is kept as opaque text.
 * Components are escaped and the host is normalized while parsing, so the output methods only join
 * strings. The port is stored only when it differs from the scheme's default, which the scheme
 * must therefore be known for before the authority is read.
 */
#include "relay/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace veltraxon_desktop_lib::strelix {
namespace {

// Also decides which schemes have an authority: parse() treats a scheme without a default port
// here as opaque.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes the high half of the byte first: 0x2F becomes "%2F".
void percent_encode_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Bytes of the C0 control set (controls and everything above "~") plus `extra` become %XX.
std::string percent_encode(std::string_view text, std::string_view extra) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || extra.find(c) != std::string_view::npos) {
      percent_encode_byte(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

// None of these sets contains "%", so escapes already in the input pass through and are not
// encoded twice: "a%20b" stays as it is, while "a b" becomes "a%20b".
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hexadecimal escape is copied as plain text: "%41" gives "A", but "%4"
    // and "%zz" stay unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of a dotted IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and so counts as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    // Rejects digits outside the radix, so "08" is no number because its leading zero makes it
    // octal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Holding the value just above 32 bits keeps a long run of digits from wrapping around to a
    // small number that would look valid.
    if (value > 0xFFFFFFFFULL) value = 0x100000000ULL;  // out of range either way
  }
  return value;
}

// The dot-separated labels of a domain, without the empty one after a final dot.
std::vector<std::string_view> labels(std::string_view domain) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end to close the last label, so the result has at least one entry and
  // callers may use back() unchecked.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      parts.push_back(domain.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Tells whether a host must be read as an IPv4 address. Only the last label counts, so "1.2.3.4.5"
// and "a.1" are then refused as bad addresses and do not pass as domain names.
bool ends_in_a_number(std::string_view domain) {
  const std::vector<std::string_view> parts = labels(domain);
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

// Accepts one to four parts and returns the address as four decimal numbers, so that different
// spellings of one address compare equal.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  const std::vector<std::string_view> parts = labels(domain);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes that the earlier ones leave. In "127.1" there are two parts,
  // so the last may be anything below 2^24, and the result is 127.0.0.1.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Lets inet_pton check the text and then prints the address afresh in lower case without leading
// zeros, in brackets: "2001:DB8:0:0:0:0:0:1" becomes "[2001:db8::1]".
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero pieces is written "::".
  std::size_t best_start = 8;
  // Starting at 1 means a single zero piece is not shortened, and the strict comparison below
  // keeps the first of two equally long runs. A start of 8 matches no index, so without a run
  // nothing is shortened.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Past the first piece, the piece before has already written one colon, so one more
      // completes the "::".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    // Prepends the lowest hex digit each time; the empty check lets a zero piece still print "0".
    for (unsigned value = pieces[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      if (value < 16) break;
    }
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Both alternatives are strings, so callers must go by the index and not the type.
std::variant<std::string, std::string> parse_host(std::string_view input) {
  using Result = std::variant<std::string, std::string>;  // index 0: host, 1: error
  if (input.empty()) return Result(std::in_place_index<1>, "empty host");
  if (input.front() == '[') {
    if (input.back() != ']') return Result(std::in_place_index<1>, "invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Result(std::in_place_index<1>, "invalid IPv6 address");
    return Result(std::in_place_index<0>, *address);
  }
  // Decoding comes before the character checks, so an escaped delimiter is refused like a plain
  // one: "a%2Fb" fails on its slash. A "%" still present afterwards is refused too, so nothing is
  // decoded twice.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return Result(std::in_place_index<1>, "invalid international domain name");
    if (byte <= 0x20 || byte == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return Result(std::in_place_index<1>, "invalid domain character");
    }
    c = lower(c);
  }
  if (domain.empty()) return Result(std::in_place_index<1>, "empty host");
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return Result(std::in_place_index<1>, "invalid IPv4 address");
    return Result(std::in_place_index<0>, *address);
  }
  return Result(std::in_place_index<0>, domain);
}

// The escaped spellings count as dots as well, because percent_encode() leaves "%2e" alone and the
// segment would otherwise stay in the path.
bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  std::string lowered(segment);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Resolves dot segments while splitting: "/a/b/../c" gives "/a/c". A ".." with nothing left to
// remove is dropped, so the path cannot climb above its root.
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The path starts with a slash (or is empty); each slash or backslash ends a segment.
  if (!input.empty() && (input[0] == '/' || input[0] == '\\')) start = 1;
  for (std::size_t i = start; i <= input.size(); ++i) {
    if (i != input.size() && input[i] != '/' && input[i] != '\\') continue;
    const std::string_view segment = input.substr(start, i - start);
    const bool last = i == input.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end names a directory, so an empty segment keeps the final slash:
      // "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, kPathSet));
    }
    start = i + 1;
  }
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

// Escapes for query pairs, stricter than the component sets above: "a b&c" becomes "a+b%26c", so a
// value cannot end its own pair.
std::string form_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      percent_encode_byte(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Leading and trailing controls and spaces go, and so do tabs and line breaks anywhere.
std::string without_blanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

}  // namespace

std::variant<Url, std::string> Url::parse(std::string_view text) {
  using Result = std::variant<Url, std::string>;
  const std::string input = without_blanks(text);
  Url url;
  std::size_t colon = 0;
  // A scheme must begin with a letter; only the later characters may be digits, "+", "-" or ".".
  if (input.empty() || !is_alpha(input[0])) return Result(std::in_place_index<1>, "relative URL without a base");
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return Result(std::in_place_index<1>, "relative URL without a base");
  url.scheme_ = input.substr(0, colon);
  std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(), lower);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  if (!default_port(url.scheme_)) {
    // Kept as written, without splitting off a query or fragment or escaping anything.
    url.opaque_ = std::string(rest);
    return url;
  }
  url.authority_ = true;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  if (auto problem = url.take_authority(rest.substr(0, authority_end))) {
    return Result(std::in_place_index<1>, std::move(*problem));
  }
  url.take_path_query_fragment(rest.substr(authority_end));
  return url;
}

std::optional<std::string> Url::take_authority(std::string_view authority) {
  // The last "@" is the divider, so in "a@b@host" the user name is "a@b", stored as "a%40b".
  // Within it the first colon starts the password, and further colons belong to the password.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t split = userinfo.find(':');
    username_ = percent_encode(userinfo.substr(0, split), kUserinfoSet);
    if (split != std::string_view::npos) password_ = percent_encode(userinfo.substr(split + 1), kUserinfoSet);
    if (authority.empty()) return "empty host";
  }

  // The host ends at the first colon outside brackets.
  std::size_t host_end = 0;
  // The colons of an IPv6 literal such as "[::1]:8080" must not be taken for the start of the
  // port.
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  auto host = parse_host(authority.substr(0, host_end));
  if (host.index() == 1) return std::get<1>(std::move(host));
  host_ = std::get<0>(std::move(host));

  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return "invalid port number";
    // A colon with no digits after it means the default port.
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (const char c : port) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `value` cannot overflow however many digits follow.
        if (value > 65535) return "invalid port number";
      }
      // The dereference needs a scheme known to default_port(), which parse() has checked before
      // calling.
      if (value != *default_port(scheme_)) port_ = static_cast<std::uint16_t>(value);
    }
  }
  return std::nullopt;
}

void Url::take_path_query_fragment(std::string_view rest) {
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "/p#a?b" has no query.
  const std::size_t fragment_start = rest.find('#');
  if (fragment_start != std::string_view::npos) {
    fragment_ = percent_encode(rest.substr(fragment_start + 1), kFragmentSet);
    rest = rest.substr(0, fragment_start);
  }
  const std::size_t query_start = rest.find('?');
  if (query_start != std::string_view::npos) {
    query_ = percent_encode(rest.substr(query_start + 1), kQuerySet);
    rest = rest.substr(0, query_start);
  }
  path_ = parse_path(rest);
}

std::uint16_t Url::port_or_default() const noexcept {
  // Only a non-default port is stored, so an empty `port_` stands for the scheme's own; a scheme
  // without one gives 0.
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string pair = form_encode(name) + "=" + form_encode(value);
  // An empty query, as in "/p?", is replaced, so the result does not start with "&".
  if (!query_ || query_->empty()) {
    query_ = std::move(pair);
  } else {
    *query_ += "&" + pair;
  }
}

std::string Url::host_and_port() const {
  return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

// Leaves out the fragment and the credentials, which are not part of a request line's target.
std::string Url::request_target() const { return query_ ? path_ + "?" + *query_ : path_; }

std::string Url::serialize() const {
  if (!authority_) return scheme_ + ":" + opaque_;
  std::string out = scheme_ + "://";
  // An empty password loses its colon, so "user:@h" is written as "user@h".
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out += "@";
  }
  out += host_and_port() + path_;
  // Tests for presence, not content, so a present but empty query still writes its "?".
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace veltraxon_desktop_lib::strelix
