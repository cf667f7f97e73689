// A shared library without DllGetClassObject, registered by the COM tests to
// see activation refuse it.
extern "C" int ComTestServerEmpty() { return 0; }
