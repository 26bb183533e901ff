#pragma once

#include "fiscal/QrCode.h"

#include <QString>
#include <QWidget>

#include <optional>

namespace orvane::ui {

// A QR code of a text, drawn square at the given side in whole pixels per module, black on
// white with a quiet zone, so that a phone reads it off the screen.
class QrCodeView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QrCodeView)
public:
    QrCodeView(const QString& text, int side, QWidget* parent = nullptr);
    ~QrCodeView() override;

    QString text() const { return m_text; }
    bool hasSymbol() const { return m_modules.has_value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    std::optional<QrModules> m_modules;
};

} // namespace orvane::ui
