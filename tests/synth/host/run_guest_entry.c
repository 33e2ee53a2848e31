/* Runs the synthetic game's guest_entry on this machine (see zr4guest.h beside this file). */
void guest_entry(void);

int main(void)
{
    guest_entry();
    return 0;
}
