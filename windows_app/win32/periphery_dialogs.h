#pragma once
// The dialogs of the periphery: the GSM modem dialog, the transparent-channel table, and drag
// and drop between the meter dialog's parameter lists.
#include <windows.h>

#include <memory>

#include "core/tables.h"
#include "windows_app/model/gsm_dialog.h"

namespace orv::app::win {

// "Параметры GSM-модема" showing `form`. Whatever the answer, `form` holds what the dialog held
// when it closed. True on OK.
bool RunGsmModemDialog(HWND owner, GsmModemForm& form);

// "Настройка прозрачности каналов для конфигуратора": on OK the channel table is rebuilt from
// the rows and true returned; Cancel changes nothing.
bool RunTransparentDialog(HWND owner, Tables& tables);

// Drag and drop between the two lists of a dialog: a drop on the poll list clicks `addButton`,
// a drop on the catalogue list clicks `removeButton` of `dialog`. Lasts while the result lives.
class ParamListDragLink;
std::unique_ptr<ParamListDragLink, void (*)(ParamListDragLink*)> LinkParamListDrag(HWND dialog, int catalogueList,
                                                                                   int pollList, int addButton,
                                                                                   int removeButton);

}  // namespace orv::app::win
