int harvel_main(int argc, char** argv);

int main(int argc, char** argv)
{
    return harvel_main(argc, argv);
}
