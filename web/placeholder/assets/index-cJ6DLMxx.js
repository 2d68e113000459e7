// The interface is not built yet; this page only says so.
