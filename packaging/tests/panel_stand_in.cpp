// Stands in for the control panel in the installer's tests until the panel is built: a program
// the installer can carry, register for logon, start with "quit" and remove. It does nothing.
int main() {
    return 0;
}
