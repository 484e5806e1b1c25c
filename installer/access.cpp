// The owner-drawn tick boxes, option buttons and push buttons of the
// installer window behave like the standard controls they stand for: they
// answer BM_GETCHECK and BM_SETCHECK with their tick, the arrow keys move and
// select within an option group, and assistive technology reads their name,
// role and state from an accessible object of their own. The read-only
// multi-line fields keep the arrow keys for scrolling but leave Tab, Enter and
// Esc to the window's keyboard navigation.
#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>

#include <atomic>
#include <string>
#include <vector>

#include "installer.h"

namespace {

constexpr UINT_PTR OWNER_DRAWN_SUBCLASS = 1;
constexpr UINT_PTR READING_FIELD_SUBCLASS = 2;

// The group of an option button (0 for tick boxes and push buttons), kept in
// the user data above the tick bit.
int group_of(HWND c) { return c ? static_cast<int>((GetWindowLongPtrW(c, GWLP_USERDATA) >> 1) & 0xFF) : 0; }

bool usable(HWND c) { return c && (GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) && IsWindowEnabled(c); }

// The kind of an attached control, kept as a window property (plus one, so
// that a missing property reads as not attached).
constexpr const wchar_t* KIND_PROP = L"GrimhollowControlKind";

int kind_of(HWND c) {
    const auto v = c ? reinterpret_cast<INT_PTR>(GetPropW(c, KIND_PROP)) : 0;
    return v > 0 ? static_cast<int>(v - 1) : -1;
}

std::wstring text_of(HWND c) {
    const int n = GetWindowTextLengthW(c);
    std::wstring s(static_cast<size_t>(n > 0 ? n : 0) + 1, L'\0');
    const int got = GetWindowTextW(c, s.data(), n + 1);
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return s;
}

// The next (or previous) usable option of the same group in reading order,
// going round at the ends; the option itself when it has no usable partner.
HWND group_neighbour(HWND c, bool forward) {
    const int group = group_of(c);
    std::vector<HWND> members;
    HWND parent = GetParent(c);
    for (HWND h : reading_order(S.page))
        if (h && GetParent(h) == parent && group_of(h) == group && kind_of(h) == UI_KIND_OPTION) members.push_back(h);
    size_t at = 0;
    while (at < members.size() && members[at] != c) at++;
    if (at == members.size()) return c;
    const size_t n = members.size();
    for (size_t step = 1; step < n; step++) {
        HWND h = members[forward ? (at + step) % n : (at + n - step) % n];
        if (usable(h)) return h;
    }
    return c;
}

// ---------------------------------------------------------------------------
// The accessible object of one control

class control_accessible final : public IAccessible {
public:
    explicit control_accessible(HWND c) : c_(c) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IAccessible)) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // IDispatch: the object is used through its interface only.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** t) override {
        if (t) *t = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IAccessible
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
        if (!parent) return E_POINTER;
        *parent = nullptr;
        if (!IsWindow(c_)) return RPC_E_DISCONNECTED;
        HWND p = GetParent(c_);
        if (p && SUCCEEDED(AccessibleObjectFromWindow(p, static_cast<DWORD>(OBJID_CLIENT), IID_IDispatch,
                                                      reinterpret_cast<void**>(parent))))
            return S_OK;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long* n) override {
        if (!n) return E_POINTER;
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT, IDispatch** child) override {
        if (child) *child = nullptr;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        if (HRESULT hr = check(child, name); hr != S_OK) return hr;
        *name = SysAllocString(text_of(c_).c_str());
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override { return none(child, value); }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* d) override { return none(child, d); }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        if (HRESULT hr = check(child, role); hr != S_OK) return hr;
        const int kind = kind_of(c_);
        role->vt = VT_I4;
        role->lVal = kind == UI_KIND_OPTION ? ROLE_SYSTEM_RADIOBUTTON
                     : kind == UI_KIND_PUSH ? ROLE_SYSTEM_PUSHBUTTON
                                            : ROLE_SYSTEM_CHECKBUTTON;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
        if (HRESULT hr = check(child, state); hr != S_OK) return hr;
        state->vt = VT_I4;
        state->lVal = static_cast<long>(ui_control_state(c_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override { return none(child, help); }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, long* topic) override {
        if (file) *file = nullptr;
        if (topic) *topic = 0;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* keys) override { return none(child, keys); }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
        if (!focus) return E_POINTER;
        VariantInit(focus);
        if (GetFocus() != c_) return S_FALSE;
        focus->vt = VT_I4;
        focus->lVal = CHILDID_SELF;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* sel) override {
        if (sel) VariantInit(sel);
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
        if (HRESULT hr = check(child, action); hr != S_OK) return hr;
        const int kind = kind_of(c_);
        const wchar_t* a = kind == UI_KIND_PUSH     ? L"Press"
                           : kind == UI_KIND_OPTION ? L"Select"
                           : is_ticked(c_)          ? L"Uncheck"
                                                    : L"Check";
        *action = SysAllocString(a);
        return *action ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE accSelect(long, VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
    HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT child) override {
        if (!x || !y || !w || !h) return E_POINTER;
        if (child.vt != VT_I4 || child.lVal != CHILDID_SELF) return E_INVALIDARG;
        if (!IsWindow(c_)) return RPC_E_DISCONNECTED;
        RECT r;
        GetWindowRect(c_, &r);
        *x = r.left;
        *y = r.top;
        *w = r.right - r.left;
        *h = r.bottom - r.top;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long, VARIANT, VARIANT* end) override {
        if (end) VariantInit(end);
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* hit) override {
        if (!hit) return E_POINTER;
        VariantInit(hit);
        RECT r;
        if (!IsWindow(c_) || !GetWindowRect(c_, &r) || !PtInRect(&r, POINT{x, y})) return S_FALSE;
        hit->vt = VT_I4;
        hit->lVal = CHILDID_SELF;
        return S_OK;
    }
    // The default action is a click, exactly as the mouse gives it.
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
        if (child.vt != VT_I4 || child.lVal != CHILDID_SELF) return E_INVALIDARG;
        if (!IsWindow(c_)) return RPC_E_DISCONNECTED;
        if (!usable(c_)) return DISP_E_MEMBERNOTFOUND;
        PostMessageW(c_, BM_CLICK, 0, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return DISP_E_MEMBERNOTFOUND; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return DISP_E_MEMBERNOTFOUND; }

private:
    HWND c_;
    std::atomic<ULONG> refs_{1};

    // The object has no children: only CHILDID_SELF is asked about.
    template <class T>
    HRESULT check(const VARIANT& child, T* out) const {
        if (!out) return E_POINTER;
        if (child.vt != VT_I4 || child.lVal != CHILDID_SELF) return E_INVALIDARG;
        return IsWindow(c_) ? S_OK : RPC_E_DISCONNECTED;
    }
    HRESULT none(const VARIANT& child, BSTR* out) const {
        HRESULT hr = check(child, out);
        if (out) *out = nullptr;
        return hr == S_OK ? S_FALSE : hr;
    }
};

// ---------------------------------------------------------------------------
// The subclass procedures

LRESULT CALLBACK owner_drawn_proc(HWND c, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR kind) {
    switch (msg) {
    case BM_GETCHECK:
        if (kind != UI_KIND_PUSH) return is_ticked(c) ? BST_CHECKED : BST_UNCHECKED;
        break;
    case BM_SETCHECK:
        if (kind != UI_KIND_PUSH) {
            set_ticked(c, wp == BST_CHECKED ? 1 : 0);
            return 0;
        }
        break;
    case BM_GETSTATE: {
        LRESULT st = DefSubclassProc(c, msg, wp, lp) & ~static_cast<LRESULT>(BST_CHECKED | BST_INDETERMINATE);
        return kind != UI_KIND_PUSH && is_ticked(c) ? st | BST_CHECKED : st;
    }
    case WM_GETDLGCODE:
        // An option button takes the arrow keys for its group.
        if (kind == UI_KIND_OPTION) return DefSubclassProc(c, msg, wp, lp) | DLGC_WANTARROWS;
        break;
    case WM_KEYDOWN:
        if (kind == UI_KIND_OPTION && (wp == VK_LEFT || wp == VK_RIGHT || wp == VK_UP || wp == VK_DOWN)) {
            HWND next = group_neighbour(c, wp == VK_RIGHT || wp == VK_DOWN);
            if (next != c) {
                SetFocus(next);
                // Selected as a click selects it, with the same rules.
                SendMessageW(GetParent(next), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(next), BN_CLICKED),
                             reinterpret_cast<LPARAM>(next));
            }
            return 0;
        }
        break;
    case WM_GETOBJECT:
        if (static_cast<LONG>(lp) == OBJID_CLIENT) {
            auto* acc = new control_accessible(c);
            LRESULT r = LresultFromObject(IID_IAccessible, wp, acc);
            acc->Release();
            return r;
        }
        break;
    case WM_NCDESTROY:
        RemovePropW(c, KIND_PROP);
        RemoveWindowSubclass(c, owner_drawn_proc, id);
        break;
    default:
        break;
    }
    return DefSubclassProc(c, msg, wp, lp);
}

LRESULT CALLBACK reading_field_proc(HWND c, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR) {
    if (msg == WM_GETDLGCODE) {
        // Multi-line fields ask for every key; these only read, so Tab,
        // Shift-Tab, Enter and Esc move on or press the window's buttons.
        return DefSubclassProc(c, msg, wp, lp) & ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTTAB);
    }
    if (msg == WM_NCDESTROY) RemoveWindowSubclass(c, reading_field_proc, id);
    return DefSubclassProc(c, msg, wp, lp);
}

}  // namespace

void ui_attach_owner_drawn(HWND c, int kind) {
    if (!c) return;
    SetPropW(c, KIND_PROP, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(kind + 1)));
    SetWindowSubclass(c, owner_drawn_proc, OWNER_DRAWN_SUBCLASS, static_cast<DWORD_PTR>(kind));
}

void ui_attach_reading_field(HWND c) {
    if (c) SetWindowSubclass(c, reading_field_proc, READING_FIELD_SUBCLASS, 0);
}

uint32_t ui_control_state(HWND c) {
    uint32_t st = 0;
    const int kind = kind_of(c);
    if (!(GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE)) st |= STATE_SYSTEM_INVISIBLE;
    if (!IsWindowEnabled(c))
        st |= STATE_SYSTEM_UNAVAILABLE;
    else
        st |= STATE_SYSTEM_FOCUSABLE;
    if (GetFocus() == c) st |= STATE_SYSTEM_FOCUSED;
    if (kind != UI_KIND_PUSH && is_ticked(c)) st |= STATE_SYSTEM_CHECKED;
    if (kind == UI_KIND_PUSH && IsWindowEnabled(c) && default_button() == c) st |= STATE_SYSTEM_DEFAULT;
    return st;
}
