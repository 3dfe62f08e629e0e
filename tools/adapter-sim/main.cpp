// The adapter simulator; the real one grows from here.
int main() { return 0; }
