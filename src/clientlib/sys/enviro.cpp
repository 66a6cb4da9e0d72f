#include "clientlib/sys/enviro.h"

#include <cstdlib>
#include <cstring>

#include "clientlib/support/strops.h"

Enviro::Enviro() = default;

Enviro::Enviro(const Enviro& from) {
  for (const auto& item : from.items) items.push_back(std::make_unique<EnviroItem>(*item));
}

Enviro::~Enviro() = default;

EnviroItem* Enviro::PutItem(const StrPtr& var) {
  for (const auto& item : items)
    if (!item->var.SCompare(var)) return item.get();
  items.push_back(std::make_unique<EnviroItem>());
  items.back()->var.Set(var);
  return items.back().get();
}

EnviroItem* Enviro::GetItem(const char* var) {
  EnviroItem* item = PutItem(StrRef(var));
  if (item->type == NEW) {
    const char* value = std::getenv(var);
    if (!value) {
      item->type = UNSET;
      return item;
    }
    item->value.Set(value);
    item->type = ENV;
  }
  item->checked = 1;
  if (std::strcmp(var, "HOME") != 0 && std::strcmp(var, "USERPROFILE") != 0 &&
      std::strstr(item->value.Text(), "$home")) {
    StrBuf home;
    GetHome(home);
    StrBuf replaced;
    StrOps::Replace(replaced, item->value, StrRef("$home"), home);
    item->value.Set(replaced);
  }
  return item;
}

const char* Enviro::Get(const char* var) {
  EnviroItem* item = GetItem(var);
  return item->value.Length() ? item->value.Text() : nullptr;
}

Enviro::ItemType Enviro::GetType(const char* var) { return GetItem(var)->type; }

void Enviro::Update(const char* var, const char* value) {
  EnviroItem* item = PutItem(StrRef(var));
  item->value.Set(value ? value : "");
  item->type = UPDATE;
  item->origin.Clear();
}

void Enviro::Reload() {
  std::vector<std::unique_ptr<EnviroItem>> kept;
  for (auto& item : items)
    if (item->type == UPDATE) kept.push_back(std::move(item));
  items = std::move(kept);
}

int Enviro::GetHome(StrBuf& result) {
  EnviroItem* home = GetItem("HOME");
  if (home->value.Length()) result.Set(home->value);
  int n = static_cast<int>(result.Length());
  if (n > 0 && (result.Text()[n - 1] == '/' || result.Text()[n - 1] == '\\')) {
    result.SetLength(n - 1);
    result.Terminate();
  }
  return result.Length() != 0;
}
