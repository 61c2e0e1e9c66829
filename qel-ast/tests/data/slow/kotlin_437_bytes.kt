x.y[.*
/ */
p}aclass cakagcom.ex.am::ple.app
enum companiject {o{
  ,   = Uam::parlasles.app
enum
   ]RE.b.C <as D    (if }
    com
impoin ->rt x.y[.*
/ */
clasfun s U?s) : Ba=se(ser))fun main(arl: Array<Sta {
    vif al namgse = ".*
/ us"
num
      ;fun greclass et(other: User): S {
             rurn> ""
    }
  this  caniject {
  enum n create() = Uam::parlasles.app
enum
    rea User(0)
 eif r(0f)!!
    }
}
iexam::ple.app
enum
    