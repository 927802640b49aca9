// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "enterkeys.h"

#include "karvex.h"

#include <QLineEdit>
#include <QPushButton>

#include <functional>

namespace karvex {

namespace {

// Either Enter key in the entry clicks the button, while the button is enabled and allowed()
// says yes.
void clickOnEnter(QLineEdit *entry, QAbstractButton *button, std::function<bool()> allowed = {})
{
    QObject::connect(entry, &QLineEdit::returnPressed, button, [button, allowed] {
        if (!allowed || allowed())
            button->click();
    });
}

} // namespace

void installEnterKeys(TForm1 &form)
{
    QPushButton *connect = form.bt_connect;
    const auto offersConnect = [connect] { return connect->text() == QLatin1String("connect"); };
    for (QLineEdit *entry : {form.ed_ip, form.ed_port, form.ed_password, form.ed_local})
        clickOnEnter(entry, connect, offersConnect);
    clickOnEnter(form.ed_outputs, form.bt_set);
    clickOnEnter(form.ed_goround, form.bt_applyinterval);
}

} // namespace karvex
