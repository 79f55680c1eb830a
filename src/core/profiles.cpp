/*
 * Maps a product identifier to its tray and uninstall texts through a table built once on first
 * use, and returns one fixed fallback row for any identifier the table lacks.
 */
#include "core/profiles.h"

#include <map>

namespace core {

namespace {

const std::map<std::string, NativeStrings>& NativeStringsTable() {
  static const std::map<std::string, NativeStrings> kTable = {
      {"tarvix",
       {"Aç", "Çıkış", "%s kaldırılsın mı?\n\nTüm uygulama verileri (profil, ayarlar, anahtarlar) silinecek."}},
  };
  return kTable;
}

const NativeStrings kFallback = {
    "Открыть", "Выйти", "Удалить %s?\n\nВсе данные приложения (профиль, настройки, ключи) будут удалены."};

}  // namespace

const NativeStrings& NativeStringsFor(const std::string& product) {
  const auto& table = NativeStringsTable();
  auto it = table.find(product);
  return it != table.end() ? it->second : kFallback;
}

}  // namespace core
