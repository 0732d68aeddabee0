package tesmoor.quarvel.demo; public class BlurDemo { public static void main(String[] a) {} }
