// Secrets never leave the machine in a report: values that follow a secret's
// name ("password=...", "--token ...", "Authorization: Bearer ..."), values of
// entries whose key names a secret, and the user part of addresses
// ("https://user:pass@host") are replaced by "[Filtered]".
#include <array>
#include <cctype>

#include "core/telemetry/client.h"

namespace telemetry {
namespace {

constexpr std::string_view kFiltered = "[Filtered]";

constexpr std::array<std::string_view, 10> kSecretWords = {
    "password", "passwd", "passphrase", "secret", "token", "ticket", "apikey", "api_key", "api-key", "credential"};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

bool isValueEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '&' || c == ',' || c == ';' ||
         c == ')' || c == '}' || c == ']';
}

bool matchesAt(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool containsSecretWord(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    for (std::string_view word : kSecretWords) {
      if (matchesAt(key, i, word)) return true;
    }
  }
  return matchesAt(key, 0, "authorization") || key == "auth";
}

// Length of the value to hide at `at` (after the separator), or 0.
size_t valueLength(std::string_view text, size_t at, bool toLineEnd) {
  size_t end = at;
  if (toLineEnd) {
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"') ++end;
  } else {
    while (end < text.size() && !isValueEnd(text[end])) ++end;
  }
  return end - at;
}

// Replaces the value that follows a secret word at `at`; returns where to go on.
size_t hideValueAfterName(std::string& text, size_t at, size_t wordLength, bool flag, bool toLineEnd) {
  size_t i = at + wordLength;
  while (i < text.size() && isNameChar(text[i])) ++i;  // "access_token", "password-file"
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  size_t spaces = i;
  while (i < text.size() && text[i] == ' ') ++i;
  bool separated = i < text.size() && (text[i] == '=' || text[i] == ':');
  if (separated) {
    ++i;
  } else if (!(flag && i > spaces)) {
    return at + wordLength;  // prose such as "the token was refused"
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  size_t length = valueLength(text, i, toLineEnd);
  if (length == 0 || text.compare(i, length, kFiltered) == 0) return i + length;
  text.replace(i, length, kFiltered);
  return i + kFiltered.size();
}

void hideAddressUserParts(std::string& text) {
  for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !isValueEnd(text[end])) {
      ++end;
    }
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) continue;
    if (text.compare(start, at - start, kFiltered) == 0) continue;
    text.replace(start, at - start, kFiltered);
  }
}

void hideBearerTokens(std::string& text) {
  constexpr std::string_view kBearer = "bearer ";
  for (size_t i = 0; i + kBearer.size() <= text.size(); ++i) {
    if (!matchesAt(text, i, kBearer)) continue;
    size_t value = i + kBearer.size();
    size_t length = valueLength(text, value, false);
    if (length == 0 || text.compare(value, length, kFiltered) == 0) continue;
    text.replace(value, length, kFiltered);
  }
}

void redactJson(utils::Json& value) {
  if (value.is_string()) {
    value = RedactSecretsInText(value.get<std::string>());
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (containsSecretWord(key)) {
        item = std::string(kFiltered);
      } else {
        redactJson(item);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) redactJson(item);
  }
}

template <class Map>
void redactMap(Map& entries) {
  for (auto& [key, value] : entries) {
    if (containsSecretWord(key)) {
      value = std::string(kFiltered);
    } else if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
      value = RedactSecretsInText(value);
    } else {
      redactJson(value);
    }
  }
}

}  // namespace

std::string RedactSecretsInText(std::string_view input) {
  std::string text(input);
  for (size_t i = 0; i < text.size();) {
    bool startOfName = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
    bool flag = i > 0 && text[i - 1] == '-';
    size_t next = i + 1;
    if (startOfName) {
      if (matchesAt(text, i, "authorization")) {
        next = hideValueAfterName(text, i, 13, flag, true);
      } else {
        for (std::string_view word : kSecretWords) {
          if (matchesAt(text, i, word)) {
            next = hideValueAfterName(text, i, word.size(), flag, false);
            break;
          }
        }
      }
    }
    i = std::max(next, i + 1);
  }
  hideAddressUserParts(text);
  hideBearerTokens(text);
  return text;
}

void RedactSecrets(Event& event) {
  event.Message = RedactSecretsInText(event.Message);
  event.Transaction = RedactSecretsInText(event.Transaction);
  redactMap(event.Tags);
  redactMap(event.Extra);
  if (event.Trace) {
    event.Trace->Description = RedactSecretsInText(event.Trace->Description);
    redactMap(event.Trace->Data);
  }
  for (Exception& exception : event.Exception) exception.Value = RedactSecretsInText(exception.Value);
}

}  // namespace telemetry
