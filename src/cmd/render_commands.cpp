// render graph: the version history laid out and drawn as SVG or PNG, placed
// in a file or carried in the result.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "core/builtins/color.h"
#include "core/builtins/fd.h"
#include "core/builtins/throw.h"
#include "core/ioutils/ioutils.h"
#include "core/print/print.h"
#include "core/protoapi/protoapi.h"
#include "core/render/itemlock.h"
#include "core/render/repohistory.h"
#include "core/render/svg.h"
#include "core/repo/repository.h"
#include "core/repo/snapshot.h"

namespace cmd {
namespace {

using builtins::AbsPath;
using builtins::Error;
using builtins::Result;

// "n/a" is the value of --from that means "from the newest version".
constexpr std::string_view kNoStartTarget = "n/a";

// The command line options write straight into these fields, so the initial values are what a call
// without options uses. An empty theme, colour, encode or path means the option was not given.
struct RenderGraphFlags {
  int maxWidth = 5120;
  int maxHeight = 10240;
  int paddingLeft = 32;
  int paddingTop = 32;
  int gapX = 24;
  int gapY = 48;
  int nodeRadius = 8;
  int lineWidth = 2;
  std::string theme;
  std::string headColor;
  std::string trackColors;
  std::string trackSpecificColors;
  std::string from{kNoStartTarget};
  int maxVersions = 1000;
  std::string encode;
  float resMultiplier = 1;
  std::string path;
};

enum class Encoding { SvgBase64, Svg, Png };

// The match is exact and case counts, so "PNG" is refused. An empty value picks the base64 form.
Result<Encoding> parseEncoding(const std::string& value) {
  if (value.empty() || value == "svg:base64") return Encoding::SvgBase64;
  if (value == "svg") return Encoding::Svg;
  if (value == "png") return Encoding::Png;
  return builtins::Throw("error: invalid format option");
}

// Standard base64 with padding.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three, each giving four characters: 4 bytes give (4 + 2) / 3 * 4
  // = 8, and 0 bytes give 0.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    // The group has 24 bits, so this shift leaves just the top six and needs no mask, unlike the
    // three below.
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero bits. "Ma" gives "TWE=" and
  // "M" gives "TQ==", so the output length stays a multiple of four.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Colour texts go into SVG style attributes as they are, so the markup
// characters are escaped first.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once and the output is not read again, so the "&" of an
  // inserted "&lt;" is not escaped a second time.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      // XML allows no NUL character, not even as an entity, so it is replaced and not escaped.
      case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD
      default: out += c;
    }
  }
  return out;
}

// Every part between ";", empty parts included.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(';', start);
    // The last part has no ";" behind it and runs to the end of the text. An empty text therefore
    // gives one empty part, and "a;b;" gives three: "a", "b" and "".
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

render::LayoutOptions layoutOptions(const RenderGraphFlags& flags) {
  // Values out of range are replaced without an error by the defaults of LayoutOptions, not by
  // those of RenderGraphFlags.
  render::LayoutOptions defaults;
  // The picture's limits must be above zero, while paddings, gaps, radius and line width may be
  // zero: --max-w=0 falls back to the default, --pl=0 is kept and --pl=-5 falls back.
  auto positive = [](int value, int fallback) { return value > 0 ? value : fallback; };
  auto notNegative = [](int value, int fallback) { return value >= 0 ? value : fallback; };
  return render::LayoutOptions{
      .MaxWidth = positive(flags.maxWidth, defaults.MaxWidth),
      .MaxHeight = positive(flags.maxHeight, defaults.MaxHeight),
      .PaddingLeft = notNegative(flags.paddingLeft, defaults.PaddingLeft),
      .PaddingTop = notNegative(flags.paddingTop, defaults.PaddingTop),
      .NodeRadius = notNegative(flags.nodeRadius, defaults.NodeRadius),
      .GapHorizontal = notNegative(flags.gapX, defaults.GapHorizontal),
      .GapVertical = notNegative(flags.gapY, defaults.GapVertical),
      .LineWidth = notNegative(flags.lineWidth, defaults.LineWidth),
  };
}

// The lists are split at the user's ";" before escaping: escaping first would
// split "&amp;" and "&#39;" apart, so a track named "r&d" or "bob's" could not
// be given a colour. Track names are only compared with the tracks' names,
// never written into the picture, so they stay as given.
Result<render::ThemeOptions> themeOptions(const RenderGraphFlags& flags) {
  // Only the exact word "light" selects the light theme. Any other text, the empty default
  // included, gives the dark one without an error.
  render::ThemeOptions theme = flags.theme == "light" ? render::LightTheme() : render::DarkTheme();
  if (!flags.headColor.empty()) theme.HeadStrokeColor = escapeHtml(flags.headColor);
  if (!flags.trackColors.empty()) {
    // The user's list replaces the theme's colours and does not extend them.
    theme.BranchColors.clear();
    for (const std::string& colour : splitList(flags.trackColors)) theme.BranchColors.push_back(escapeHtml(colour));
  }
  if (!flags.trackSpecificColors.empty()) {
    std::vector<std::string> parts = splitList(flags.trackSpecificColors);
    // Names and colours alternate, so the count must be even. This also keeps parts[i + 1] in
    // range in the loop below. "main;#9EC5AB;dev" has three parts and is refused.
    if (parts.size() % 2 != 0) {
      return builtins::Throw("The track-specific-colors argument is missing a track name or a color.");
    }
    theme.TrackSpecificColors.clear();
    // A name given twice keeps its last colour, because the later pair overwrites the earlier one.
    for (size_t i = 0; i < parts.size(); i += 2) theme.TrackSpecificColors[parts[i]] = escapeHtml(parts[i + 1]);
  }
  return theme;
}

// The SVG file of a render: open and locked until the result is printed, then
// closed before the lock is released (the reply keeps it).
class PictureFile {
 public:
  PictureFile() = default;
  // The lock and the descriptor have a single owner. Deleting the copies also leaves the class
  // without moves, so it is shared through a pointer.
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;

  // Creates the folders, takes the lock, truncates the file and writes the
  // text; returns the number of bytes written.
  Result<size_t> Write(const AbsPath& path, std::string_view text) {
    if (Error err = ioutils::EnsureDir(path.Dir())) return builtins::ThrowErr(err);
    // The lock comes before the open because O_TRUNC empties the file at once, which must not
    // happen while another holder of the lock is using it.
    lock_.emplace(path);
    fd_.reset(::open(path.String().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_.valid()) return builtins::ThrowErr(Error::FromErrno(errno, "open", path.String()));
    if (Error err = builtins::WriteAll(fd_.get(), text, path.String())) return builtins::ThrowErr(err);
    // WriteAll has succeeded at this point, so the size of the text is the number of bytes
    // written, and it is zero only for an empty text.
    return text.size();
  }

 private:
  std::optional<render::ScopedItemLock> lock_;  // declared first: released last
  builtins::Fd fd_;
};

// Options that can be refused are checked first, then the history is read and drawn as SVG, and
// last the picture goes to a file or into the result. Each failing step returns its error and the
// later ones do not run.
builtins::Result<Reply> renderGraph(Invocation& inv, const RenderGraphFlags& flags) {
  auto encoding = parseEncoding(flags.encode);
  if (!encoding.ok()) return encoding.error();

  AbsPath path = builtins::NewAbsPath(flags.path);
  // An empty path means that no file is wanted. The folders are made here for PNG as well, which
  // does not pass through PictureFile::Write.
  if (!path.empty()) {
    if (Error err = ioutils::EnsureDir(path.Dir())) return err;
  }

  render::LayoutOptions layout = layoutOptions(flags);
  // A faulty colour list ends the command here, before the repository is opened and a snapshot
  // taken.
  auto theme = themeOptions(flags);
  if (!theme.ok()) return theme.error();

  auto workdir = inv.Workdir();
  if (!workdir.ok()) return workdir.error();
  auto repository = inv.OpenRepositoryAt(*workdir);
  if (!repository.ok()) return repository.error();
  auto snapshot = repository->TakeSnapshotWithHead(repo::TakeSnapshotOptions{});
  if (!snapshot.ok()) return snapshot.error();

  render::GraphStructureOptions options;
  // Zero and negative limits mean the default of 1000 versions, not an empty or unlimited graph.
  options.MaxVersions = flags.maxVersions < 1 ? 1000 : flags.maxVersions;
  // The start is looked up in the same snapshot the graph is built from. HasStartHash is set along
  // with the hash, so the default leaves both untouched.
  if (flags.from != kNoStartTarget) {
    auto start = repo::ResolveTarget(flags.from, repo::ResolveTargetOptions{}, *snapshot);
    if (!start.ok()) return start.error();
    options.StartHash = std::move(*start);
    options.HasStartHash = true;
  }

  auto graph = render::BuildTavixGraphStructure(options, *snapshot);
  if (!graph.ok()) return graph.error();
  // The SVG text is made for every encoding, as the PNG is converted from it.
  std::string svg = render::RenderAsSVG(*graph, layout, *theme);

  // Said to people before the result.
  std::string notice;
  // The reply keeps the file open and locked until the result is printed.
  auto file = std::make_shared<PictureFile>();
  // With a path, both SVG encodings write the plain SVG text. Base64 is used only for a picture
  // carried in the result.
  if (!path.empty() && *encoding != Encoding::Png) {
    auto written = file->Write(path, svg);
    if (!written.ok()) return written.error();
    if (*written == 0) notice = builtins::Yellow("No bytes were written to disk.") + "\n";
    graph->Path = path.String();
  } else if (!path.empty()) {
    render::RenderOptions renderOptions{.ResolutionMultiplier = flags.resMultiplier};
    if (Error err = render::ConvertSVGToPNG(path, svg, renderOptions)) {
      // Only a failure to load the SVG has a diagnostic to print. The error is returned in either
      // case, and the flush puts the diagnostic out ahead of it.
      if (auto* unloadable = err.As<render::SvgLoadError>()) {
        // Standard output carries machine output in the machine formats.
        std::FILE* stream = inv.out.IsMachine() ? stderr : stdout;
        std::fputs(unloadable->Diagnostic().c_str(), stream);
        std::fflush(stream);
      }
      return err;
    }
    // The path is set only after the file was made, since the text of the reply takes a filled
    // Path to mean that the graph was saved.
    graph->Path = path.String();
  } else if (*encoding == Encoding::SvgBase64) {
    graph->Graph = base64(svg);
    graph->Encoding = "svg:base64";
  } else if (*encoding == Encoding::Svg) {
    // This is the last use of the text, so it is moved into the result and not copied.
    graph->Graph = std::move(svg);
    graph->Encoding = "svg";
  }

  render::GraphStructure result = std::move(*graph);
  // The notice is captured by value because the reply calls this function after renderGraph has
  // returned. With an empty Path the text is the picture itself, otherwise the place where it was
  // saved.
  Reply reply = Reply::Record(std::move(result), [notice](const render::GraphStructure& r) {
    return notice + (r.Path.empty() ? r.Graph : builtins::Green("Graph saved to " + r.Path)) + "\n";
  });
  // The reply shares ownership of the file. Without this, the pointer above would be the last one,
  // and the file would be closed and unlocked on return, before the result is printed. If nothing
  // was written through it, it holds neither file nor lock.
  reply.Keep(file);
  return reply;
}

}  // namespace

void registerRenderCommands(Tree& tree) {
  tree.AddGroup("", "render", "Command to render visual output.");
  // The options below keep references into this object and fill it when the command line is
  // parsed, after this function has returned. The handler's copy of the pointer keeps it alive
  // until then, so a local struct would not do.
  auto flags = std::make_shared<RenderGraphFlags>();
  CLI::App* graph = tree.Add({.parent = "render", .name = "graph", .shortHelp = "Create a graph of the branches."},
                             [flags](Invocation& inv) { return renderGraph(inv, *flags); });
  AddOption(graph, "--max-w", flags->maxWidth, "The maximum width of the image in pixel.");
  AddOption(graph, "--max-h", flags->maxHeight, "The maximum height of the image in pixel.");
  AddOption(graph, "--pl", flags->paddingLeft, "The horizontal padding to the left of the graph.");
  AddOption(graph, "--pt", flags->paddingTop, "The vertical padding above the graph.");
  AddOption(graph, "--gap-x", flags->gapX, "The horizontal spacing between nodes.");
  AddOption(graph, "--gap-y", flags->gapY, "The vertical spacing between nodes.");
  AddOption(graph, "--node-radius", flags->nodeRadius, "The radius of the version nodes.");
  AddOption(graph, "--line-width", flags->lineWidth, "The width of the lines between versions.");
  AddOption(graph, "--theme", flags->theme,
            "The color theme of the tracks.\nThe current options are:\n\t- dark (default)\n\t- light\n\t");
  AddOption(graph, "--head-color", flags->headColor, "The color of the head outline and of uncommitted versions.");
  AddOption(graph, "--track-colors", flags->trackColors,
            "A list of colors for tracks from oldest to latest.\nDefine colors using the hex value and separate "
            "with semicolon, e.g.:\n\n\t--track-colors=#9EC5AB;#A9F0D1;#D0CFEC;#EDC7CF;#D2FF96\n\t");
  AddOption(graph, "--track-specific-colors", flags->trackSpecificColors,
            "A list of colors for specific tracks.\nDefine colors using the hex value and separate with "
            "semicolon, e.g.:\n\n\t--track-specific-colors=my-first-track;#9EC5AB;my-other-track;#A9F0D1\n");
  AddOption(graph, "--from", flags->from, "If set, renders the versions beginning from and including the target.");
  AddOption(graph, "--max-versions", flags->maxVersions, "The maximum number of commits in the graph.");
  AddOption(graph, "--encode", flags->encode,
            "The output format of the graph image. Either written to disk or returned in data.graph\nThe "
            "current options are:\n\t- svg\n\t- svg:base64 (default)\n\t- png\n\t");
  AddOption(graph, "--res-multiplier", flags->resMultiplier,
            "A multiplier for the resolution of the PNG image. Does nothing for SVG images.");
  AddOption(graph, "--path", flags->path,
            "The absolute path where to store the image. Required for png, optional for svg.");
}

}  // namespace cmd
