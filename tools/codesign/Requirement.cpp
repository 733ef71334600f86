/*
 * Turns a requirement text into a list of conditions and tests a signer against them.
 * ParseRequirement has Tokenize split the whole text first, then matches one clause at a time by
 * looking ahead in the tokens. Names pass through NormalizeName and digests through Lower while
 * parsing, and Satisfies does the same to the signer's side, so both are compared in one form.
 */
#include "Requirement.h"

#include <cctype>

namespace codesign {

namespace {

enum class TokenKind { Word, Equals, Quoted, End };

struct Token {
  TokenKind kind;
  std::string text;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The cast matters: isalnum has undefined behaviour for negative values, which bytes from 0x80 can
// be where char is signed.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Spaces between tokens are optional where the kinds differ: leaf="x" gives Word, Equals, Quoted,
// End. On success the list ends with one End token, which the parser relies on to stay in bounds.
bool Tokenize(const std::string& text, std::vector<Token>* tokens, std::string* error) {
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    if (pos >= text.size()) break;
    const char c = text[pos];
    if (c == '=') {
      tokens->push_back({TokenKind::Equals, "="});
      ++pos;
    } else if (c == '"') {
      std::string value;
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char d = text[pos++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          // A backslash as the very last character leaves closed false, so the text is reported as
          // unterminated.
          if (pos >= text.size()) break;
          d = text[pos++];
          if (d != '"' && d != '\\') {
            *error = "unknown escape in a quoted name";
            return false;
          }
        }
        value.push_back(d);
      }
      if (!closed) {
        *error = "unterminated quoted name";
        return false;
      }
      tokens->push_back({TokenKind::Quoted, value});
    } else if (IsWordChar(c)) {
      size_t end = pos;
      while (end < text.size() && IsWordChar(text[end])) ++end;
      tokens->push_back({TokenKind::Word, text.substr(pos, end - pos)});
      pos = end;
    } else {
      *error = std::string("unexpected character '") + c + "'";
      return false;
    }
  }
  tokens->push_back({TokenKind::End, ""});
  return true;
}

bool IsHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string NormalizeName(const std::string& name) {
  std::string out;
  bool pendingSpace = false;
  for (char c : name) {
    if (IsSpace(c)) {
      // A space is only noted here and written before the next visible character, so trailing
      // space is dropped; while out is empty it is not noted, which drops leading space. "  Build
      // \t Key " becomes "Build Key".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

bool ParseRequirement(const std::string& text, Requirement* out, std::string* error) {
  std::vector<Token> tokens;
  if (!Tokenize(text, &tokens, error)) return false;
  Requirement requirement;
  size_t i = 0;
  auto isWord = [&](size_t at, const char* word) {
    return tokens[at].kind == TokenKind::Word && tokens[at].text == word;
  };
  // Looking ahead stays within the list because each && goes one token further only after the
  // current one proved not to be End. For leaf = "A" and anchor pinned, i goes 0, 3, 4, 6, and
  // token 6 is End.
  while (true) {
    if (isWord(i, "anchor") && isWord(i + 1, "pinned")) {
      requirement.anchorPinned = true;
      i += 2;
    } else if (isWord(i, "leaf") && tokens[i + 1].kind == TokenKind::Equals &&
               tokens[i + 2].kind == TokenKind::Quoted) {
      const std::string name = NormalizeName(tokens[i + 2].text);
      if (name.empty()) {
        *error = "an empty leaf name";
        return false;
      }
      requirement.leafNames.push_back(name);
      i += 3;
    } else if (isWord(i, "leaf") && isWord(i + 1, "sha256") &&
               tokens[i + 2].kind == TokenKind::Equals && tokens[i + 3].kind == TokenKind::Word) {
      if (!IsHexDigest(tokens[i + 3].text)) {
        *error = "a leaf digest must be 64 hexadecimal digits";
        return false;
      }
      requirement.leafDigests.push_back(Lower(tokens[i + 3].text));
      i += 4;
    } else {
      *error = tokens[i].kind == TokenKind::End ? "a clause is missing"
                                                : "unknown clause at \"" + tokens[i].text + "\"";
      return false;
    }
    if (tokens[i].kind == TokenKind::End) break;
    if (!isWord(i, "and")) {
      *error = "clauses must be joined with \"and\"";
      return false;
    }
    // A text ending in "and" puts i on End, and the next round reports a missing clause, as it
    // does for an empty text.
    ++i;
  }
  *out = requirement;
  return true;
}

// Every clause must hold, so two different leaf names can never be satisfied together, while a
// repeated one changes nothing. An unset anchorPinned asks nothing about the chain.
bool Satisfies(const Requirement& requirement, const SignerFacts& facts) {
  if (requirement.anchorPinned && !facts.anchoredAtPin) return false;
  const std::string leaf = NormalizeName(facts.leafName);
  for (const auto& name : requirement.leafNames)
    if (leaf != name) return false;
  for (const auto& digest : requirement.leafDigests)
    if (Lower(facts.leafDigest) != digest) return false;
  return true;
}

}  // namespace codesign
