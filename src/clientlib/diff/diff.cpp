/*
 * Turns the matching runs found between two files into a listing of their differences. SetInput
 * builds a sequence for each file and an analysis over both; a form then walks the Snake list,
 * where the gap between one snake's end (u, v) and the next one's start (x, y) is a difference.
 * The comparing forms share the output stream, line type and header ending, and write nothing when
 * the analysis or the output is missing. File text goes out through Walker or HtmlText, which seek
 * in a sequence and copy from there.
 */
#include "clientlib/diff/diff.h"

#include <cerrno>
#include <cstring>

#include "clientlib/support/error.h"
#include "clientlib/support/strbuf.h"
#include "clientlib/sys/filesys.h"
#include "clientlib/sys/readfile.h"

Diff::Diff() = default;

// The analysis goes before the two sequences it was built on. An output still open here is closed
// without reporting a failure, so a caller who needs to know calls CloseOutput first.
Diff::~Diff() {
  delete diff;
  delete spx;
  delete spy;
  if (closeOut && out) std::fclose(out);
}

void Diff::SetInput(FileSys* fx, FileSys* fy, const DiffFlags& f, Error* e) {
  flags = &f;
  spx = new Sequence(fx, f, e);
  // After a failure here spy and diff stay null, and IsIdentical then answers 0, which does not
  // mean that the files differ.
  if (e->Test()) return;
  spy = new Sequence(fy, f, e);
  if (e->Test()) return;
  diff = new DiffAnalyze(spx, spy, fastMaxD);
}

void Diff::SetOutput(const char* name, Error* e) {
  out = std::fopen(name, "wb");
  if (!out) {
    e->Sys("write", name);
    return;
  }
  closeOut = 1;
}

// Also resets the line type and header ending, so SetLineType and SetNewLines must come after this
// call to have an effect.
void Diff::SetOutput(FILE* f) {
  out = f;
  lineType = LineTypeRaw;
  newLines = "\n";
}

void Diff::CloseOutput(Error* e) {
  if (!closeOut) return;
  // The writing methods ignore the results of their writes. The stream's error flag stays set once
  // a write fails, so this one test covers them all, and the flush brings out what is still
  // buffered.
  int failed = std::fflush(out) != 0 || std::ferror(out);
  if (failed && !e->Test()) e->Sys("write", "diff");
  std::fclose(out);
  out = nullptr;
  closeOut = 0;
}

int Diff::IsIdentical() { return diff && diff->GetSnake() && !diff->GetSnake()->next; }

void Diff::Header(const char* fmt, int a, int b) {
  std::fprintf(out, fmt, a, b);
  std::fputs(newLines, out);
}

void Diff::Walker(const char* prefix, Sequence* sp, LineNo from, LineNo to) {
  if (from >= to) return;
  sp->SeekLine(from);
  bool endsInLf = true;
  for (LineNo l = from; l < to; ++l) {
    std::fputs(prefix, out);
    // One element at a time, so that each gets its prefix. Only the last result matters below,
    // since a missing newline can occur only at the end of a file.
    endsInLf = sp->Dump(out, l, l + 1, lineType);
  }
  if (endsInLf) return;
  if (form == DiffFlags::Unified) {
    std::fputs("\n\\ No newline at end of file\n", out);
  } else if (form == DiffFlags::Normal || form == DiffFlags::Context) {
    // Keeps the next line of the listing off the end of the file's last
    // line.
    std::fputs("\n", out);
  }
}

void Diff::DiffWithFlags(const DiffFlags& f) {
  switch (f.type) {
    case DiffFlags::Normal:
      DiffNorm();
      break;
    case DiffFlags::Context:
      DiffContext(f.contextCount);
      break;
    case DiffFlags::Unified:
      DiffUnified(f.contextCount);
      break;
    case DiffFlags::Rcs:
      DiffRcs();
      break;
    case DiffFlags::HTML:
      DiffHTML();
      break;
    case DiffFlags::Summary:
      DiffSummary();
      break;
  }
}

void Diff::DiffNorm() {
  if (!diff || !out) return;
  form = DiffFlags::Normal;
  for (Snake* s = diff->GetSnake(); s && s->next; s = s->next) {
    Snake* t = s->next;
    bool del = t->x > s->u;
    bool add = t->y > s->v;
    if (!del && !add) continue;
    char letter = del && add ? 'c' : (del ? 'd' : 'a');
    int a = add && !del ? s->u : s->u + 1;
    int b = del && !add ? s->v : s->v + 1;
    std::fprintf(out, "%d", a);
    if (t->x > a) std::fprintf(out, ",%d", t->x);
    std::fprintf(out, "%c%d", letter, b);
    if (t->y > b) std::fprintf(out, ",%d", t->y);
    std::fputs(newLines, out);
    Walker("< ", spx, s->u, t->x);
    if (letter == 'c') {
      std::fputs("---", out);
      std::fputs(newLines, out);
    }
    Walker("> ", spy, s->v, t->y);
  }
}

void Diff::Group(Snake* s, int c, Snake*& e, LineNo& sx, LineNo& sy, LineNo& ex, LineNo& ey) {
  // Needs s->next, which the callers' loops check. With c = 3, six equal lines between two changes
  // join them and seven do not; a longer run leaves at least one line unlisted, so neighbouring
  // groups never overlap.
  e = s->next;
  while (e->next && e->u - e->x <= 2 * c) e = e->next;
  sx = std::max(0, s->u - c);
  sy = std::max(0, s->v - c);
  ex = std::min(e->x + c, spx->Lines());
  ey = std::min(e->y + c, spy->Lines());
}

void Diff::ContextSide(bool first, Snake* s, Snake* e, LineNo from, LineNo to) {
  Sequence* sp = first ? spx : spy;
  LineNo pos = from;
  bool any = false;
  for (Snake* h = s; h != e; h = h->next) {
    Snake* t = h->next;
    LineNo start = first ? h->u : h->v;
    LineNo end = first ? t->x : t->y;
    bool otherSide = first ? t->y > h->v : t->x > h->u;
    // pos stays put when this file has no lines in the hunk, so the equal lines on both sides of
    // it come out later as one stretch of context.
    if (end <= start) continue;
    Walker("  ", sp, pos, start);
    Walker(otherSide ? "! " : (first ? "- " : "+ "), sp, start, end);
    pos = end;
    any = true;
  }
  if (any) Walker("  ", sp, pos, to);
}

void Diff::DiffContext(int c) {
  if (!diff || !out) return;
  form = DiffFlags::Context;
  if (c < 0) c = 3;
  for (Snake* s = diff->GetSnake(); s && s->next;) {
    Snake* e = nullptr;
    LineNo sx, sy, ex, ey;
    Group(s, c, e, sx, sy, ex, ey);
    std::fputs("***************", out);
    std::fputs(newLines, out);
    // Counting from 1, sx + 1 is the first line shown and ex, an exclusive end counting from 0, is
    // the last. An empty file gives "1,0".
    Header("*** %d,%d ****", sx + 1, ex);

    ContextSide(true, s, e, sx, ex);
    Header("--- %d,%d ----", sy + 1, ey);
    ContextSide(false, s, e, sy, ey);
    s = e;
  }
}

void Diff::DiffUnified(int c) {
  if (!diff || !out) return;
  form = DiffFlags::Unified;
  if (c < 0) c = 3;
  for (Snake* s = diff->GetSnake(); s && s->next;) {
    Snake* e = nullptr;
    LineNo sx, sy, ex, ey;
    Group(s, c, e, sx, sy, ex, ey);
    std::fprintf(out, "@@ -%d,%d +%d,%d @@", sx + 1, ex - sx, sy + 1, ey - sy);
    std::fputs(newLines, out);
    LineNo pos = sx;
    for (Snake* h = s; h != e; h = h->next) {
      Snake* t = h->next;
      // The group's first snake may begin long before the context does, so pos, set to sx, cuts it
      // short.
      Walker(" ", spx, std::max(pos, h->x), h->u);
      Walker("-", spx, h->u, t->x);
      Walker("+", spy, h->v, t->y);
      pos = t->x;
    }
    Walker(" ", spx, pos, ex);
    s = e;
  }
}

void Diff::DiffRcs() {
  if (!diff || !out) return;
  form = DiffFlags::Rcs;
  for (Snake* s = diff->GetSnake(); s && s->next; s = s->next) {
    Snake* t = s->next;
    if (t->x > s->u) {
      Header("d%d %d", s->u + 1, t->x - s->u);
      ++chunkCnt;
    }
    if (t->y > s->v) {
      Header("a%d %d", t->x, t->y - s->v);
      ++chunkCnt;
      Walker("", spy, s->v, t->y);
    }
  }
}

namespace {

// File text in a page: the characters that would start markup or end an
// attribute are written as entities.
void WriteEscaped(FILE* out, const char* p, size_t n) {
  const char* run = p;
  for (const char* end = p + n; p < end; ++p) {
    const char* entity = nullptr;
    switch (*p) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        // Continues the for loop, not the switch: plain characters pile up in the run and go out
        // in one write before the next entity or at the end.
        continue;
    }
    std::fwrite(run, 1, static_cast<size_t>(p - run), out);
    std::fputs(entity, out);
    run = p + 1;
  }
  std::fwrite(run, 1, static_cast<size_t>(p - run), out);
}

void HtmlText(FILE* out, Sequence* sp, LineNo from, LineNo to, LineType lt) {
  if (from >= to) return;
  sp->SeekLine(from);
  char buf[1024];
  for (LineNo l = from; l < to;) {
    // The loop has no step of its own and relies on this call to move l forward; a result of 0 or
    // less ends it. Escaping works byte by byte, so it does not matter where the buffer cuts the
    // text.
    int n = sp->CopyLines(l, to, buf, sizeof(buf), lt);
    if (n <= 0) break;
    WriteEscaped(out, buf, static_cast<size_t>(n));
  }
}

}  // namespace

void Diff::DiffHTML() {
  if (!diff || !out) return;
  form = DiffFlags::HTML;
  Snake* s = diff->GetSnake();
  for (; s && s->next; s = s->next) {
    Snake* t = s->next;
    HtmlText(out, spx, s->x, s->u, lineType);
    std::fputs("<font color=red>", out);
    HtmlText(out, spx, s->u, t->x, lineType);
    std::fputs("</font><font color=blue>", out);
    HtmlText(out, spy, s->v, t->y, lineType);
    std::fputs("</font>", out);
  }
  // The loop stops at the last snake without writing its text. When that is also the first one,
  // the files match and the page stays empty.
  if (s && s != diff->GetSnake()) HtmlText(out, spx, s->x, s->u, lineType);
}

void Diff::DiffSummary() {
  if (!diff || !out) return;
  form = DiffFlags::Summary;
  int addChunks = 0, addLines = 0, delChunks = 0, delLines = 0;
  int chgChunks = 0, chgLinesX = 0, chgLinesY = 0;
  for (Snake* s = diff->GetSnake(); s && s->next; s = s->next) {
    Snake* t = s->next;
    int dx = t->x - s->u;
    int dy = t->y - s->v;
    if (dx > 0 && dy > 0) {
      ++chgChunks;
      chgLinesX += dx;
      chgLinesY += dy;
    } else if (dx > 0) {
      ++delChunks;
      delLines += dx;
    } else if (dy > 0) {
      ++addChunks;
      addLines += dy;
    }
  }
  std::fprintf(out,
               "add %d chunks %d lines\ndeleted %d chunks %d lines\nchanged %d chunks %d / %d lines\n",
               addChunks, addLines, delChunks, delLines, chgChunks, chgLinesX, chgLinesY);
}

void Diff::DiffUnifiedDeleteFile(FileSys* f, Error* e) {
  if (!out) return;
  // Read with an error of our own: callers list a deleted file right after
  // giving the inputs failed, with that failure still in e.
  Error re;
  StrBuf text;
  int lines = 0;
  while (f->ReadLine(&text, &re) != 0 && !re.Test()) ++lines;
  if (!re.Test()) f->Seek(0, &re);
  // An unreadable file is an error for the caller; an empty listing would
  // tell the user the file had no lines.
  if (re.Test()) {
    e->Merge(re);
    return;
  }
  // The header needs the line count, hence the two passes over the file. A failure in the second
  // pass is reported after part of the listing has been written.
  std::fprintf(out, "@@ -1,%d +1,0 @@\n", lines);
  while (f->ReadLine(&text, &re) != 0 && !re.Test()) {
    std::fputc('-', out);
    std::fwrite(text.Text(), 1, text.Length(), out);
    std::fputc('\n', out);
  }
  if (re.Test()) e->Merge(re);
}
