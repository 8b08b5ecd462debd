// Placeholder entry until the server entry is built.
int main() { return 0; }
