#include "clientlib/diff/diffan.h"

#include <algorithm>

#include "clientlib/support/tunable.h"

namespace {

// Effort limits when the tunables are left at 0.
constexpr int kDefaultLimit1 = 10000000;
constexpr int kDefaultLimit2 = 100000000;
constexpr int kDefaultThreshold = 50000;
constexpr LineNo kMinMaxD = 42;

int Tunable(const char* name, int fallback) {
  int v = q7tunable.GetLevel(name);
  return v > 0 ? v : fallback;
}

}  // namespace

void SymmetricVector::Resize(LineNo n) {
  store.assign(2 * static_cast<size_t>(n) + 1, -1);
  store.shrink_to_fit();
  HalfSize = n;
  Vec = store.data() + n;
}

DiffAnalyze::DiffAnalyze(VSequence* a, VSequence* b, int fastMaxD) : A(a), B(b) {
  LineNo NA = A->Lines();
  LineNo NB = B->Lines();
  int64_t half = (static_cast<int64_t>(NA) + NB) / 2;
  int threshold = Tunable("diff.sthresh", kDefaultThreshold);
  int64_t limit = (half < threshold && fastMaxD == 0) ? Tunable("diff.slimit2", kDefaultLimit2)
                                                     : Tunable("diff.slimit1", kDefaultLimit1);
  int64_t d = std::min(half, limit / std::max<int64_t>(half, 1));
  maxD = d <= kMinMaxD ? kMinMaxD : static_cast<LineNo>(d);

  auto* sa = dynamic_cast<Sequence*>(A);
  auto* sb = dynamic_cast<Sequence*>(B);
  if (sa && sb) {
    hashA = sa->Table();
    hashB = sb->Table();
  }

  // Two extra entries: the passes read one diagonal beyond D.
  fV.Resize(maxD + 2);
  rV.Resize(maxD + 2);
  if (NA > 0 && NB > 0) LCS(0, 0, NA, NB);
  fV.Resize(0);
  rV.Resize(0);
  BracketSnake();
  ApplyForwardBias();
}

DiffAnalyze::~DiffAnalyze() {
  while (FirstSnake) {
    Snake* n = FirstSnake->next;
    delete FirstSnake;
    FirstSnake = n;
  }
}

void DiffAnalyze::LCS(LineNo sx, LineNo sy, LineNo ex, LineNo ey) {
  // The box after the middle snake is done in this loop rather than by
  // recursion, so long runs of differences never deepen the stack.
  while (sx < ex && sy < ey) {
    Snake s;
    FindSnake(s, sx, sy, ex, ey);
    // A split that makes no progress would never end: what is left differs.
    if (s.u == sx && s.v == sy) break;
    if (s.x > sx && s.y > sy) LCS(sx, sy, s.x, s.y);

    // The search compared hashes only: confirm each pair, keeping each run
    // of confirmed pairs as a snake and stepping over the others.
    LineNo runStart = s.x;
    if (hashA && s.u > s.x &&
        static_cast<Sequence*>(A)->EqualRun(s.x, static_cast<Sequence*>(B), s.y, s.u - s.x)) {
      runStart = s.u;
      AddSnake(s.x, s.y, s.u - s.x);
    }
    for (LineNo x = runStart, y = s.y + (runStart - s.x); x < s.u; ++x, ++y) {
      if (A->Equal(x, B, y)) continue;
      AddSnake(runStart, s.y + (runStart - s.x), x - runStart);
      runStart = x + 1;
    }
    AddSnake(runStart, s.y + (runStart - s.x), s.u - runStart);
    sx = s.u;
    sy = s.v;
  }
}

void DiffAnalyze::AddSnake(LineNo x, LineNo y, LineNo len) {
  if (len <= 0) return;
  if (LastSnake && LastSnake->u == x && LastSnake->v == y) {
    LastSnake->u += len;
    LastSnake->v += len;
    return;
  }
  auto* s = new Snake;
  s->x = x;
  s->u = x + len;
  s->y = y;
  s->v = y + len;
  if (LastSnake) {
    LastSnake->next = s;
  } else {
    FirstSnake = s;
  }
  LastSnake = s;
}

void DiffAnalyze::CentreSnake(Snake& s, LineNo sx, LineNo sy, LineNo ex, LineNo ey) {
  LineNo x = sx + (ex - sx) / 2;
  LineNo y = sy + (ey - sy) / 2;
  LineNo bx = x, by = y;
  while (bx > sx && by > sy && PEq(bx - 1, by - 1)) {
    --bx;
    --by;
  }
  while (x < ex && y < ey && PEq(x, y)) {
    ++x;
    ++y;
  }
  s.x = bx;
  s.y = by;
  s.u = x;
  s.v = y;
}

void DiffAnalyze::FindSnake(Snake& s, LineNo sx, LineNo sy, LineNo ex, LineNo ey) {
  // A common run at either end of the box is a middle snake at once.
  LineNo x = sx, y = sy;
  while (x < ex && y < ey && PEq(x, y)) {
    ++x;
    ++y;
  }
  if (x > sx) {
    s.x = sx;
    s.y = sy;
    s.u = x;
    s.v = y;
    return;
  }
  x = ex;
  y = ey;
  while (x > sx && y > sy && PEq(x - 1, y - 1)) {
    --x;
    --y;
  }
  if (x < ex) {
    s.x = x;
    s.y = y;
    s.u = ex;
    s.v = ey;
    return;
  }

  // Myers' search from both corners at once, in coordinates relative to the
  // box. fV holds the furthest x reached forward on each diagonal k = x - y;
  // rV the furthest distance reached backward from the far corner, on the
  // mirrored diagonal. -1 marks a diagonal not reached.
  const LineNo N = ex - sx;
  const LineNo M = ey - sy;
  const LineNo delta = N - M;
  const bool front = (delta & 1) != 0;
  int* v1 = fV.Vec;
  int* v2 = rV.Vec;
  v1[-1] = v1[0] = -1;
  v1[1] = 0;
  v2[-1] = v2[0] = -1;
  v2[1] = 0;
  LineNo k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  bool found = false;
  LineNo px = 0, py = 0;

  for (LineNo d = 0; d < maxD && !found; ++d) {
    if (d > 0) {
      v1[d + 1] = v1[-d - 1] = -1;
      v2[d + 1] = v2[-d - 1] = -1;
    }
    for (LineNo k = -d + k1start; k <= d - k1end; k += 2) {
      LineNo x1 = (k == -d || (k != d && v1[k - 1] < v1[k + 1])) ? v1[k + 1] : v1[k - 1] + 1;
      LineNo y1 = x1 - k;
      while (x1 < N && y1 < M && PEq(sx + x1, sy + y1)) {
        ++x1;
        ++y1;
      }
      v1[k] = x1;
      if (x1 > N) {
        k1end += 2;
      } else if (y1 > M) {
        k1start += 2;
      } else if (front) {
        LineNo k2 = delta - k;
        if (k2 >= -d - 1 && k2 <= d + 1 && v2[k2] != -1 && x1 >= N - v2[k2]) {
          found = true;
          px = x1;
          py = y1;
          break;
        }
      }
    }
    if (found) break;
    for (LineNo k = -d + k2start; k <= d - k2end; k += 2) {
      LineNo x2 = (k == -d || (k != d && v2[k - 1] < v2[k + 1])) ? v2[k + 1] : v2[k - 1] + 1;
      LineNo y2 = x2 - k;
      while (x2 < N && y2 < M && PEq(ex - x2 - 1, ey - y2 - 1)) {
        ++x2;
        ++y2;
      }
      v2[k] = x2;
      if (x2 > N) {
        k2end += 2;
      } else if (y2 > M) {
        k2start += 2;
      } else if (!front) {
        LineNo k1 = delta - k;
        if (k1 >= -d - 1 && k1 <= d + 1 && v1[k1] != -1 && v1[k1] >= N - x2) {
          found = true;
          px = v1[k1];
          py = px - k1;
          break;
        }
      }
    }
  }

  if (found) {
    // The meeting point lies on a shortest path; so does the run of equal
    // elements through it.
    LineNo bx = sx + px, by = sy + py, fx = sx + px, fy = sy + py;
    while (bx > sx && by > sy && PEq(bx - 1, by - 1)) {
      --bx;
      --by;
    }
    while (fx < ex && fy < ey && PEq(fx, fy)) {
      ++fx;
      ++fy;
    }
    bool corner = (bx == sx && by == sy) || (fx == ex && fy == ey);
    if (!(corner && bx == fx)) {
      s.x = bx;
      s.y = by;
      s.u = fx;
      s.v = fy;
      return;
    }
  }
  // Too much effort (or no split that shrinks the box): split at the centre.
  CentreSnake(s, sx, sy, ex, ey);
}

void DiffAnalyze::BracketSnake() {
  LineNo NA = A->Lines();
  LineNo NB = B->Lines();
  if (!FirstSnake || FirstSnake->x != 0 || FirstSnake->y != 0) {
    auto* s = new Snake;
    s->next = FirstSnake;
    FirstSnake = s;
    if (!LastSnake) LastSnake = s;
  }
  if (LastSnake->u != NA || LastSnake->v != NB) {
    auto* s = new Snake;
    s->x = s->u = NA;
    s->y = s->v = NB;
    LastSnake->next = s;
    LastSnake = s;
  }
}

void DiffAnalyze::ApplyForwardBias() {
  LineNo NA = A->Lines();
  LineNo NB = B->Lines();
  Snake* s = FirstSnake;
  while (s && s->next) {
    Snake* t = s->next;
    bool restart = false;
    while (s->u < NA && s->v < NB && A->Equal(s->u, B, s->v)) {
      ++s->u;
      ++s->v;
      if (t->x < s->u || t->y < s->v) {
        ++t->x;
        ++t->y;
        if (t->x >= t->u && t->next) {
          s->next = t->next;
          delete t;
          restart = true;
          break;
        }
      }
    }
    if (!restart) s = t;
  }
}
