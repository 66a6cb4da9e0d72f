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
