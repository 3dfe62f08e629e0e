// The adapter simulator's core grows from here.
int main() { return 0; }
