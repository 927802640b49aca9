// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Whether a text shows a secret: the whole of it, or any five characters of it in a row.

#include <QList>

namespace leaktest {

inline constexpr qsizetype kPieceSize = 5;

// Every piece of five characters of a secret (the whole of a shorter one): a text that holds
// none of them holds no part of it longer than four characters either.
template <typename Text> QList<Text> piecesOf(const Text &secret)
{
    if (secret.size() <= kPieceSize)
        return secret.isEmpty() ? QList<Text>{} : QList<Text>{secret};
    QList<Text> pieces;
    for (qsizetype from = 0; from + kPieceSize <= secret.size(); ++from)
        pieces << secret.mid(from, kPieceSize);
    return pieces;
}

// The first piece of one of the secrets that the text holds; empty when it holds none.
template <typename Text> Text pieceIn(const Text &text, const QList<Text> &secrets)
{
    for (const Text &secret : secrets) {
        for (const Text &piece : piecesOf(secret)) {
            if (text.contains(piece))
                return piece;
        }
    }
    return {};
}

} // namespace leaktest
