/*
 * Builds program errors and converts them for the places they go: one line of text, a merge hash,
 * a protobuf message, an error value or a coloured file list. The typed payload drives two of
 * these, as it is encoded to JSON for the protobuf message and supplies the paths of the file
 * list.
 */
#include "core/tavix_errors/tavix_errors.h"

#include <fmt/format.h>

#include <memory>

#include "core/builtins/color.h"
#include "core/builtins/quote.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace tavix_errors {

TavixError BuildTavixError(std::string_view category, Int code, std::string_view shortDesc, std::string_view message) {
  TavixError err;
  err.Category = category;
  err.Code = code;
  err.ShortDesc = shortDesc;
  err.Msg = message;
  return err;
}

std::string TavixError::FullError() const { return fmt::format("[{}:{}]({}) {}", Category, Code, ShortDesc, Msg); }

// No separator goes between category and code, so "sync" with 11 and "sync1" with 1 both hash the
// bytes "sync11" and get the same value.
uint32_t TavixError::ToHash() const {
  uint32_t hash = 2166136261u;
  auto mix = [&hash](std::string_view bytes) {
    // Unsigned bytes keep values above 0x7f from being sign-extended into the upper bits of the
    // hash.
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 16777619u;
    }
  };
  mix(Category);
  mix(std::to_string(Code));
  return hash;
}

protoapi::ProtoTavixError TavixError::ToProto() const {
  protoapi::ProtoTavixError out;
  out.set_category(Category);
  out.set_code(Code);
  out.set_shortdesc(ShortDesc);
  out.set_message(Msg);
  // The text comes from Payload; the JsonPayload member is not read here.
  builtins::Result<std::string> payload = utils::JsonMarshal(utils::ToJson(Payload), false);
  // A payload that cannot be encoded does not fail the conversion; a fixed text takes its place.
  out.set_jsonpayload(payload.ok() ? *payload : std::string("error on creating payload"));
  return out;
}

builtins::Error TavixError::ToError() const { return builtins::Error(std::make_shared<TavixError>(*this)); }

namespace {
std::string listPaths(std::string_view heading, const std::vector<std::string>& depotPaths) {
  std::string out = builtins::Red(heading);
  for (const std::string& path : depotPaths) {
    out += "  ";
    // Printable sees the bare path, before the colour is added around it.
    out += builtins::Gray(builtins::Printable(path));
    out += '\n';
  }
  return out;
}
}  // namespace

std::string ConsolidateHumanReadableError(const TavixError& err) {
  if (err.Category != CategorySync) return {};
  if (err.Code == ErrorCodeSync_FileOpen) {
    // Null when the payload holds another alternative, so a code with a mismatched payload yields
    // no text.
    auto* payload = std::get_if<TavixErrorPayload_FilesOpen>(&err.Payload);
    if (!payload) return {};
    return listPaths("\nThe following files are opened in the client and cannot be overwritten:\n\n",
                     payload->DepotPaths);
  }
  if (err.Code == ErrorCodeSync_MustResolve) {
    auto* payload = std::get_if<TavixErrorPayload_UnresolvedFiles>(&err.Payload);
    if (!payload) return {};
    return listPaths("\nThe following files need to be resolved in order to submit or sync:\n\n", payload->DepotPaths);
  }
  return {};
}

protoapi::ProtoCmdGenericAction CmdGenericAction::ToProto() const {
  protoapi::ProtoCmdGenericAction out;
  out.set_message(Message);
  return out;
}

}  // namespace tavix_errors
