// Program entry. (The main window arrives with the shell.)
int main() { return 0; }
