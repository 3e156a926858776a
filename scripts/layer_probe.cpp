// Linked with one folder's library whole and only the libraries below it:
// it builds only while that folder calls nothing above itself.
int main() { return 0; }
