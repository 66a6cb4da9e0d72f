/*
 * Creates a repository on disk, finds it again from a folder inside it, and keeps two of its
 * files, info.json and logs/HEAD. Create settles where the common folder lies, refuses one that
 * exists, then makes the folders, the marker file for a separate common folder, and the initial
 * files. Open goes the other way: it climbs from a folder to the nearest .tavix entry, follows it
 * to the common folder, and loads info.json and the workspace configuration. Both return a plain
 * Repository value, so what two calls share is what lies on disk.
 */
#include "core/repo/repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "core/builtins/throw.h"
#include "core/config/config.h"
#include "core/ioutils/ioutils.h"
#include "core/repo/listfile.h"
#include "core/repo/names.h"
#include "core/utils/record_json.h"
#include "core/utils/utils.h"

namespace repo {

using builtins::Throw;
using builtins::Throwf;
using builtins::ThrowErr;

namespace {

constexpr std::string_view kImportantText =
    "Attention: Modifications to the content of this directory\n"
    "without the proper knowledge might result in data loss.\n"
    "Only proceed if you know exactly what you are doing!";

// Local time in the date form of RFC 850 ("Monday, 02-Jan-06 15:04:05 MST").
constexpr const char* kHeadLogTimeLayout = "%A, %d-%b-%y %H:%M:%S %Z";

// A path with nothing there gives false rather than an error, which lets Create ask about a marker
// that does not exist yet. stat follows links, so a link to a folder gives true.
Result<bool> isDir(const AbsPath& path) {
  struct stat st;
  if (stat(path.String().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return ThrowErr(Error::FromErrno(errno, "stat", path.String()));
  }
  return S_ISDIR(st.st_mode);
}

// Writes the file when nothing exists at its path yet.
Error writeIfAbsent(const AbsPath& path, std::string_view content) {
  Result<bool> exists = ioutils::ItemExists(path);
  if (!exists.ok()) return ThrowErr(exists.error());
  if (*exists) return {};
  return writeWholeFile(path, content, true);
}

// JsonMarshal indents by two spaces per level; info.json uses three. Inside
// the JSON text line breaks occur only between tokens, so the leading blanks
// of a line are its indentation.
std::string reindentThreeSpaces(std::string_view twoSpaced) {
  std::string out;
  // The extra quarter is an estimate of the added indentation; the string still grows if it needs
  // more.
  out.reserve(twoSpaced.size() + twoSpaced.size() / 4);
  size_t pos = 0;
  while (pos < twoSpaced.size()) {
    size_t end = twoSpaced.find('\n', pos);
    if (end == std::string_view::npos) end = twoSpaced.size();
    std::string_view line = twoSpaced.substr(pos, end - pos);
    size_t blanks = line.find_first_not_of(' ');
    if (blanks == std::string_view::npos) blanks = line.size();
    // Two blanks become three for each level: 4 leading blanks give 4 / 2 * 3 = 6.
    out.append(blanks / 2 * 3, ' ');
    out.append(line.substr(blanks));
    // A line break is put back just where one was found, so text without a final line break stays
    // without one.
    if (end < twoSpaced.size()) out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

// The common folder named by a .tavix file.
Result<AbsPath> commondirFromFile(const AbsPath& marker) {
  Result<std::string> content = readFileWithFlags(marker, O_RDONLY);
  if (!content.ok()) return ThrowErr(content.error());
  // A path with a NUL byte cannot name any folder.
  if (content->find('\0') != std::string::npos) return Error::New("commondir in .tavix doesn't exist");
  struct stat st;
  // The whole content is taken as the path. A line break after it becomes part of the name, and
  // the folder is then reported as missing.
  if (stat(content->c_str(), &st) != 0) {
    if (errno == ENOENT) return Error::New("commondir in .tavix doesn't exist");
    return ThrowErr(Error::FromErrno(errno, "stat", *content));
  }
  if (!S_ISDIR(st.st_mode)) return Throw("commondir is a file");
  return builtins::NewAbsPath(*content);
}

// A path as an absolute, clean path: a relative one is taken from the current
// directory.
Result<AbsPath> absoluteOf(const AbsPath& path) {
  std::string text = path.String();
  if (text.empty() || text[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return ThrowErr(Error::FromErrno(errno, "getwd", ""));
    text = builtins::JoinPaths({cwd, text});
  }
  return builtins::NewAbsPath(builtins::CleanPath(text));
}

}  // namespace

std::string Repository::CommondirInsideWorkdir() const {
  const std::string& common = Commondir.String();
  const std::string& work = Workdir.String();
  // The size test comes first because it keeps the index of the last test in range. The slash test
  // rejects a sibling that shares the prefix: for the workdir /work, /work2/c has '2' where the
  // slash must be, while /work/.tavix yields ".tavix".
  if (common.size() <= work.size() + 1 || common.compare(0, work.size(), work) != 0 || common[work.size()] != '/') {
    return "";
  }
  return common.substr(work.size() + 1);
}

bool Repository::InCommondir(std::string_view relative) const {
  std::string inside = CommondirInsideWorkdir();
  // Without this return, an empty relative path would equal the empty `inside` and count as part
  // of a common folder that lies elsewhere.
  if (inside.empty()) return false;
  // The slash keeps names that merely begin alike apart: with ".tavix" inside the workdir,
  // ".tavix/HEAD" matches but ".tavixconfig.yaml" does not.
  return relative == inside || (relative.size() > inside.size() && relative.starts_with(inside) &&
                                relative[inside.size()] == '/');
}

Result<AbsPath> Repository::GetVersionFilePath(const Hash& hash) const {
  // The check precedes the join, so a refused hash does not become part of a path. The reader of
  // restore.pending uses this refusal to discard a record with such a hash.
  if (Error err = CheckFileName("version hash", hash)) return err;
  return Commondir.Join("versions", hash);
}

// Nothing is rolled back on an error: folders made before the failing step stay on disk.
Result<Repository> Create(const RepoInit& init, const CreateRepoOptions& options) {
  const bool separateCommondir = !init.Commondir.empty();
  // The marker file is read from the working directory, whatever the current
  // directory is then: a relative common folder would name another place.
  AbsPath commondir = init.Workdir.Join(".tavix");
  if (separateCommondir) {
    Result<AbsPath> absolute = absoluteOf(init.Commondir);
    if (!absolute.ok()) return ThrowErr(absolute.error());
    commondir = *absolute;
  }

  // This test must come before the folders are made, since afterwards the common folder would
  // always exist. The workdir itself may exist already.
  Result<bool> exists = ioutils::ItemExists(commondir);
  if (!exists.ok()) return exists.error();
  if (*exists) return Throwf("repo already exists at: {}", commondir.String());

  for (const AbsPath& dir : {init.Workdir, commondir, commondir.Join("objects"), commondir.Join("versions"),
                             commondir.Join("refs"), commondir.Join("stages"), commondir.Join("logs")}) {
    if (Error err = ioutils::EnsureDir(dir)) return ThrowErr(err);
  }

  if (separateCommondir) {
    AbsPath marker = init.Workdir.Join(".tavix");
    // With a separate common folder, the test above looked at that folder and not at the workdir's
    // .tavix, so a folder there is caught here.
    Result<bool> markerIsDir = isDir(marker);
    if (!markerIsDir.ok()) return ThrowErr(markerIsDir.error());
    if (*markerIsDir) return Throwf("repo already contains a .tavix directory: {}", marker.String());
    // The path is written without a line break because commondirFromFile uses the content
    // unchanged.
    if (Error err = writeWholeFile(marker, commondir.String(), true)) return ThrowErr(err);
  }

  if (Error err = writeIfAbsent(commondir.Join("IMPORTANT.txt"), kImportantText)) return ThrowErr(err);
  if (Error err = writeIfAbsent(commondir.Join("HEAD"), "")) return ThrowErr(err);

  Info info;
  info.Creator = options.Creator;
  info.Features = options.Features;
  Result<bool> infoExists = ioutils::ItemExists(commondir.Join("info.json"));
  if (!infoExists.ok()) return ThrowErr(infoExists.error());
  if (!*infoExists) {
    if (Error err = WriteInfo(commondir, info)) return ThrowErr(err);
  }
  // Config keeps its default value here; it is Open that reads the workspace configuration.
  return Repository{init.Workdir, commondir, commondir.Join("objects"), info};
}

Result<Repository> Open(const AbsPath& dirPath, const OpenOptions& options) {
  // The climb below works on a cleaned path, while the error message keeps dirPath as the caller
  // gave it.
  AbsPath dir = builtins::NewAbsPath(builtins::CleanPath(builtins::NewAbsPath(dirPath.String()).String()));
  while (true) {
    AbsPath marker = dir.Join(".tavix");
    struct stat st;
    if (stat(marker.String().c_str(), &st) == 0) {
      AbsPath commondir = marker;
      if (!S_ISDIR(st.st_mode)) {
        // The nearest marker decides. Once it is found, an error in it, in info.json or in the
        // configuration is returned, and no folder further up is tried.
        Result<AbsPath> named = commondirFromFile(marker);
        if (!named.ok()) return named.error();
        commondir = *named;
      }
      Result<Info> info = ReadInfo(commondir);
      if (!info.ok()) return ThrowErr(info.error());
      // The configuration is looked up from `dir`, the folder where the marker was found, so
      // opening from a subfolder gives the same one.
      Result<config::Configuration> configuration = config::ReadConfig(config::ConfigPath(dir, options.ConfigFile));
      if (!configuration.ok()) return ThrowErr(configuration.error());
      return Repository{dir, commondir, commondir.Join("objects"), *info, std::move(*configuration)};
    }
    AbsPath parent = dir.Dir();
    // The climb ends at the root, whose parent is itself, or at "." for a relative path.
    if (parent.String() == "." || parent == dir) return Throwf("no repo found at {}", dirPath.String());
    dir = parent;
  }
}

Error WriteInfo(const AbsPath& commondir, const Info& info) {
  Result<std::string> text = utils::JsonMarshal(utils::ToJson(info), true);
  if (!text.ok()) return ThrowErr(text.error());
  return writeWholeFile(commondir.Join("info.json"), reindentThreeSpaces(*text), true);
}

Result<Info> ReadInfo(const AbsPath& commondir) {
  AbsPath path = commondir.Join("info.json");
  Result<std::string> text = readFileWithFlags(path, O_RDONLY);
  if (!text.ok()) return ThrowErr(text.error());
  Info info;
  // Fields absent from the text keep the defaults of Info. WriteInfo leaves out a false feature,
  // so that is how it reads back as false.
  if (Error err = decodeJsonFile("repository info", path, *text, info)) return err;
  return info;
}

Error LogHeadUpdate(std::string_view desc, std::string_view oldHead, std::string_view newHead,
                    std::string_view versionMessage, const Repository& repo) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[128];
  // strftime returns 0 when the text does not fit. The buffer is then undefined, but the view
  // built with this size is empty.
  size_t stampSize = std::strftime(stamp, sizeof stamp, kHeadLogTimeLayout, &local);

  std::string message(versionMessage);
  // A line break in the message would split the entry, and the log holds one line per change.
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  if (message.size() > maxVersionMessage) message.resize(maxVersionMessage);

  // An empty old head becomes 64 zeros, the width the format pads to. A shorter one is
  // right-aligned: "abc" gets 61 blanks before it.
  std::string old = oldHead.empty() ? std::string(64, '0') : std::string(oldHead);
  std::string line = fmt::format("{}\t{:>64}\t{}\t({}) {}\n", std::string_view(stamp, stampSize), old, newHead, desc,
                                 message);
  return ThrowErr(appendToFile(repo.Commondir.Join("logs", "HEAD"), line, true, false));
}

}  // namespace repo
