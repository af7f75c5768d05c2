#include "cmd/zelvar-launcher/update.h"

namespace zelvar {

Result<std::string> update(const std::string&, const std::string&, const options&) {
  return Error("обновление ещё не подключено");
}

}  // namespace zelvar
