/* Forced into the generated proxy: mingw-w64 declares these IUnknown proxy helpers for C++
   only. Nothing else belongs here (rpcproxy.h in particular lays the proxy vtable out wrongly
   when it comes in through this file). */
#include <objbase.h>
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown *This, REFIID riid, void **ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown *This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown *This);
