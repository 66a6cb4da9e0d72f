/* One whole conversation through the flat interface: create, set, connect,
 * run, read every result, free. Prints what it read, one line per item:
 * "<kind> <text>" for texts and messages (with the severity), "<kind>
 * key=value ..." for dictionaries and forms; then the progress calls.
 * Usage: q7bridge_flat PORT DIR */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "q7/bridgeflat.h"

static char progressLog[4096];

static void Note(const char* text) {
  size_t used = strlen(progressLog);
  snprintf(progressLog + used, sizeof progressLog - used, "%s\n", text);
}

static void OnInit(Q7FlatProgress* p, int type) {
  char line[64];
  snprintf(line, sizeof line, "init %d %s", type, (const char*)ProgressContext(p));
  Note(line);
}
static void OnDesc(Q7FlatProgress* p, const char* text, int units) {
  char line[256];
  (void)p;
  snprintf(line, sizeof line, "desc %s %d", text, units);
  Note(line);
}
static void OnTotal(Q7FlatProgress* p, int64_t n) {
  char line[64];
  (void)p;
  snprintf(line, sizeof line, "total %lld", (long long)n);
  Note(line);
}
static void OnUpdate(Q7FlatProgress* p, int64_t n) {
  char line[64];
  (void)p;
  snprintf(line, sizeof line, "update %lld", (long long)n);
  Note(line);
}
static void OnDone(Q7FlatProgress* p, int failed) {
  char line[64];
  (void)p;
  snprintf(line, sizeof line, "done %d", failed);
  Note(line);
}

static void SetPath(void (*set)(Q7FlatApi*, const char*), Q7FlatApi* api, const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  set(api, path); /* the text is only read during the call */
}

/* A form by the definition the run received with its form ("mixed" is the
 * spec type, the command that sent it), read back, and every object freed. */
static void PrintForms(Q7FlatApi* api) {
  Q7FlatStrDict* dict = NewStrDict();
  StrDictSetKeyPair(dict, "Client", "ws2");
  StrDictSetKeyPair(dict, "Root", "/x");
  const char* key;
  const char* value;
  printf("dict");
  for (int j = 0; StrDictGetKeyPair(dict, j, &key, &value); ++j) printf(" %s=%s", key, value);
  printf("\n");
  char* form = FormatSpec(api, "mixed", dict);
  FreeStrDict(dict);
  if (!form) {
    printf("no form\n");
    return;
  }
  printf("form ");
  for (const char* c = form; *c; ++c) putchar(*c == '\n' ? '|' : *c);
  printf("\n");
  Q7FlatSpecData* spec = ParseSpec(api, "mixed", form);
  free(form);
  printf("parsed");
  for (int j = 0; SpecDataGetKeyPair(spec, j, &key, &value); ++j) printf(" %s=%s", key, value);
  printf("\n");
  FreeSpecData(spec);
  if (ParseSpec(api, "nosuchtype", "A:\tb\n") || FormatSpec(api, "nosuchtype", NULL)) printf("unknown type answered\n");
  FreeSpecData(NULL);
  FreeStrDict(NULL);
}

/* A text the bridge allocated, printed and freed ("(none)" for null). */
static void PrintTaken(const char* label, char* text) {
  printf("%s %s\n", label, text ? text : "(none)");
  free(text);
}

/* View maps: translation both ways, arrays, reversal and joins. */
static void PrintMaps(void) {
  Q7FlatMapApi* m = NewMapApi();
  MapApiInsert(m, "//d/...", "//ws/...", 0);
  MapApiInsert(m, "//d/tmp/...", "//ws/tmp/...", 1);
  printf("map %d %s %s %d\n", MapApiCount(m), MapApiLhs(m, 1), MapApiRhs(m, 1), MapApiType(m, 1));
  PrintTaken("translate", MapApiTranslate(m, "//d/a.txt", 0));
  PrintTaken("excluded", MapApiTranslate(m, "//d/tmp/x", 0));
  int count = 7;
  char** none = MapApiTranslateArray(m, "//d/tmp/x", 0, &count);
  printf("array none=%d count=%d\n", none == NULL, count);
  char** all = MapApiTranslateArray(m, "//d/b.txt", 0, &count);
  printf("array %d %s last=%d\n", count, all[0], all[count] == NULL);
  for (int i = 0; i < count; ++i) free(all[i]);
  free(all);
  Q7FlatMapApi* r = MapApiReverse(m); /* m is gone */
  PrintTaken("reversed", MapApiTranslate(r, "//ws/c", 0));
  PrintTaken("back", MapApiTranslate(r, "//d/c", 1));
  Q7FlatMapApi* m2 = NewMapApi();
  MapApiInsert(m2, "//d/...", "//x/...", 0);
  MapApiInsert(m2, "//d/y", "", 1); /* one-sided */
  Q7FlatMapApi* j = JoinMapApi(r, m2);
  PrintTaken("joined", MapApiTranslate(j, "//ws/c", 0));
  MapApiClear(m2);
  printf("cleared %d\n", MapApiCount(m2));
  FreeMapApi(j);
  FreeMapApi(m2);
  FreeMapApi(r);
  FreeMapApi(NULL);
}

/* Adapters installed, read back and handed back before they are freed. */
static void CheckAdapters(Q7FlatApi* api) {
  Q7FlatHandler* h = NewHandler(NULL, NULL, NULL, NULL, NULL, NULL, "h");
  SetHandler(api, h);
  Q7FlatResolveHandler* r = NewResolveHandler(NULL, "r");
  SetResolveHandler(api, r);
  Q7FlatSSOHandler* s = NewSSOHandler(NULL, "s");
  SetSSOHandler(api, s);
  printf("adapters %d %d %d %s\n", GetHandler(api) == h, GetResolveHandler(api) == r, GetSSOHandler(api) == s,
         (const char*)HandlerContext(h));
  SetHandler(api, NULL);
  SetResolveHandler(api, NULL);
  SetSSOHandler(api, NULL);
  printf("detached %d\n", GetHandler(api) == NULL && GetResolveHandler(api) == NULL && GetSSOHandler(api) == NULL);
  FreeHandler(h);
  FreeResolveHandler(r);
  FreeSSOHandler(s);
  /* One left installed belongs to the client object. */
  SetSSOHandler(api, NewSSOHandler(NULL, NULL));
  FreeHandler(NULL);
  FreeResolveHandler(NULL);
  FreeSSOHandler(NULL);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Q7FlatApi* api = NewClientApi();
  SetPath(SetEnviroFile, api, argv[2], "enviro");
  SetPath(SetTicketFile, api, argv[2], "tickets");
  SetPath(SetTrustFile, api, argv[2], "trust");
  SetPort(api, argv[1]);
  SetUser(api, "alice");
  SetClient(api, "ws");
  SetHost(api, "testhost");
  SetCharset(api, "none");
  SetProg(api, "tavix/development build");
  Q7FlatProgress* progress = NewProgress(OnInit, OnDesc, OnTotal, OnUpdate, OnDone, "ctx");
  SetProgress(api, progress);

  CheckAdapters(api);
  SetDebug(api, 0);
  printf("debug %d ignored %d\n", GetDebug(api), IsIgnored(api, "a.txt"));
  char* id = Q7Identify(api);
  printf("identify %d\n", strncmp(id, "Q7BridgeClientApi 2024.2 Q7API ", 31) == 0);
  free(id);
  PrintMaps();

  Q7FlatError* e = MakeError();
  if (!Q7Connect(api, e)) {
    char* text = FmtError(e, 0);
    fprintf(stderr, "connect failed: %s\n", text);
    free(text);
    FreeError(e);
    FreeProgress(progress);
    FreeClientApi(api);
    return 1;
  }
  AppendInput(api, "secret answer");
  char* args[] = {"-x", "//d/...", NULL};
  if (!Run(api, "mixed", 2, args)) return 1;

  int kind = -1;
  Q7FlatResult* item = NULL;
  for (int i = 0; ResultGet(api, i, &kind, &item); ++i) {
    printf("%d", kind);
    if (kind == 0 || kind == 1 || kind == 3) {
      char* text = ResultGetString(item);
      /* binary output keeps its bytes; print up to the first NUL here */
      printf(" %s", text);
      free(text);
    }
    if (kind == 3) {
      Q7FlatError* m = ResultGetError(item);
      printf(" [sev %d lines %d code %d]", GetErrorSeverity(m), GetErrorCount(m), GetErrorSeverityI(m, 0));
      char* first = FmtError(m, 0);
      char* none = FmtError(m, GetErrorCount(m));
      printf(" first=%s none=%s", first, none);
      free(first);
      free(none);
    }
    const char* key;
    const char* value;
    for (int j = 0; ResultGetKeyPair(item, j, &key, &value); ++j) printf(" %s=%s", key, value);
    printf("\n");
  }
  if (ResultGet(api, ResultCount(api), &kind, &item) || item != NULL) printf("past the end answered\n");
  PrintForms(api);
  printf("%s", progressLog);
  printf("connected %d\n", Q7Connected(api));
  Q7Disconnect(api, e);
  printf("connected %d\n", Q7Connected(api));
  SetProgress(api, NULL);
  FreeProgress(progress);
  FreeError(e);
  FreeClientApi(api);
  FreeError(NULL);
  FreeProgress(NULL);
  FreeClientApi(NULL);
  return 0;
}
