// Which X selection target a request came under, seen before Qt answers it: Qt hands the data
// only the name it folds the target into.
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QLoggingCategory>

#include "clipboard/mime_data.h"

#ifdef VARNEX_HAVE_XCB
#include <cstdlib>
#include <xcb/xcb.h>
#endif

// QT_LOGGING_RULES=varnex.clipboard.debug=true names every target asked of the viewer.
Q_LOGGING_CATEGORY(lcSelection, "varnex.clipboard", QtWarningMsg)

namespace clipboard {

namespace {

bool g_requestIsLink = false;

#ifdef VARNEX_HAVE_XCB
class SelectionRequestFilter final : public QAbstractNativeEventFilter {
public:
    SelectionRequestFilter(xcb_connection_t* c, xcb_atom_t link) : m_c(c), m_link(link) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* e = static_cast<const xcb_generic_event_t*>(message);
        if ((e->response_type & 0x7F) != XCB_SELECTION_REQUEST) return false;
        const auto* r = reinterpret_cast<const xcb_selection_request_event_t*>(e);
        SetRequestIsLink(m_link != XCB_ATOM_NONE && r->target == m_link);
        if (lcSelection().isDebugEnabled()) qCDebug(lcSelection) << "asked for" << Name(r->target);
        return false;  // Qt answers it
    }

private:
    QByteArray Name(xcb_atom_t atom) const {
        xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(m_c, xcb_get_atom_name(m_c, atom), nullptr);
        if (!reply) return QByteArray::number(atom);
        const QByteArray name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
        std::free(reply);
        return name;
    }
    xcb_connection_t* m_c;
    xcb_atom_t m_link;
};
#endif

}  // namespace

void SetRequestIsLink(bool link) { g_requestIsLink = link; }
bool RequestIsLink() { return g_requestIsLink; }

void WatchSelectionRequests() {
#ifdef VARNEX_HAVE_XCB
    static bool installed = false;
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (installed || !app || QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return;
    installed = true;
    static constexpr char kLink[] = "text/x-moz-url";
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kLink - 1, kLink), nullptr);
    const xcb_atom_t link = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    // Lives as long as the program: Qt keeps a pointer to it.
    app->installNativeEventFilter(new SelectionRequestFilter(c, link));
#endif
}

}  // namespace clipboard
