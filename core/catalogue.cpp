#include "core/catalogue.h"

#include <stdexcept>

namespace orv {

const std::array<const char*, 13> kMonthNames = {"",     "январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                                 "июль", "август", "сентябрь", "октябрь", "ноябрь", "декабрь"};

uint8_t PackParamByte(uint8_t a, uint8_t b, uint8_t c) {
  const unsigned v = a * 16u + b * 4u + c;
  if (a >= 16 || b >= 64 || v > 0xFF) throw std::out_of_range("PackParamByte");
  return static_cast<uint8_t>(v);
}

std::shared_ptr<const Catalogue> BuildParamCatalogue(const CatalogueOptions& options) {
  auto cat = std::make_shared<Catalogue>();
  cat->options = options;
  cat->Params_Array[0].Name = "Alarm";
  cat->Opros_DEV = 1385;
  cat->Date_Last_opros = cat->Opros_DEV + 1;
  return cat;
}

}  // namespace orv
