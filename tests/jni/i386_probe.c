/*
 * The smallest i386 program: built with -m32 and started by i386_gate to learn whether this
 * kernel runs i386 programs at all. It does nothing and exits 0.
 */
int main(void)
{
    return 0;
}
