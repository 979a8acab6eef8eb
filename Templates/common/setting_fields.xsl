<?xml version="1.0" encoding="UTF-8"?>
<!-- Settings as fields in words: each Setting of the page's XML becomes
     the field its description (setting_descriptions.xsl) asks for. Used by
     the settings pages (settings.xsl) and a user's own options page. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:include href="setting_words.xsl"/>

  <!-- The fields of a section (context: a Settings element) in the order
       of the descriptions: its own settings, then the shared ones, then
       those without description. "skip" lists names shown elsewhere
       (",Name,Name,"). -->
  <xsl:template name="qm-section-fields">
    <xsl:param name="skip"/>
    <xsl:variable name="in" select="$qm-described/section[@name = current()/@type]"/>
    <xsl:for-each select="Setting[not(contains($skip, concat(',', Name, ',')))]">
      <xsl:sort data-type="number" select="count($in/setting[@name = current()/Name]/preceding-sibling::setting) + 1000 * not($in/setting[@name = current()/Name])"/>
      <xsl:sort data-type="number" select="string-length(substring-before(concat(' ', $in/@shared, ' '), concat(' ', Name, ' ')))"/>
      <xsl:call-template name="qm-setting-field"/>
    </xsl:for-each>
  </xsl:template>

  <!-- A Setting as a field (context: the Setting): a check box, a list of
       choices (or of languages), a number with its unit, a password or a
       text, labelled in words, with its help and, for administrators, its
       key as a hint. "post" is "record"
       (a setting record of site.js) or "field" (a plain posted field, the
       forms of data-qm-fields). A setting without description gets a plain
       field: its name as the label, a check box for YES or NO. -->
  <xsl:template name="qm-setting-field">
    <xsl:param name="section" select="string(../@type)"/>
    <xsl:param name="post">record</xsl:param>
    <xsl:param name="id"><xsl:call-template name="qm-setting-id"/></xsl:param>
    <xsl:variable name="name" select="string(Name)"/>
    <xsl:variable name="found">
      <xsl:call-template name="qm-setting-description">
        <xsl:with-param name="section" select="$section"/>
        <xsl:with-param name="name" select="$name"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="d" select="exsl:node-set($found)/*"/>
    <xsl:variable name="flag" select="translate(Value, 'yesno', 'YESNO')"/>
    <xsl:variable name="kind">
      <xsl:choose>
        <xsl:when test="$d"><xsl:value-of select="$d/@kind"/></xsl:when>
        <xsl:when test="$flag = 'YES' or $flag = 'NO'">flag</xsl:when>
        <xsl:otherwise>text</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="hint" select="concat($id, '-hint')"/>
    <xsl:choose>
      <xsl:when test="$kind = 'flag'">
        <div class="qm-field qm-setting">
          <div class="qm-field-check">
            <input type="checkbox" id="{$id}" value="YES" aria-describedby="{$hint}">
              <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
              <xsl:if test="translate(substring(Value, 1, 1), 'y', 'Y') = 'Y' or substring(Value, 1, 1) = '1'">
                <xsl:attribute name="checked">checked</xsl:attribute>
              </xsl:if>
            </input>
            <label for="{$id}"><xsl:call-template name="qm-setting-label"><xsl:with-param name="d" select="$d"/></xsl:call-template></label>
          </div>
          <xsl:call-template name="qm-setting-hint"><xsl:with-param name="d" select="$d"/><xsl:with-param name="id" select="$hint"/></xsl:call-template>
        </div>
        <!-- A switch that stands for a rule the rules list has off. -->
        <xsl:apply-templates select="/root/RuleState[@enabled = '0' and @section = $section and contains(@settings, concat(',', $name, ','))]" mode="qm-rule-governed">
          <xsl:with-param name="setting" select="$name"/>
        </xsl:apply-templates>
      </xsl:when>
      <xsl:otherwise>
        <div class="qm-field qm-setting">
          <label for="{$id}"><xsl:call-template name="qm-setting-label"><xsl:with-param name="d" select="$d"/></xsl:call-template></label>
          <xsl:choose>
            <xsl:when test="$kind = 'choice' or $kind = 'language' or $kind = 'domain'">
              <xsl:variable name="options" select="$d/option | $qm-described/choices[@id = $d/@choices]/option | $qm-language-options[$kind = 'language'] | $qm-domain-options[$kind = 'domain']"/>
              <xsl:variable name="value" select="string(Value)"/>
              <select id="{$id}" aria-describedby="{$hint}">
                <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
                <xsl:for-each select="$options">
                  <option value="{@value}">
                    <xsl:if test="@value = $value"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
                    <xsl:value-of select="."/>
                  </option>
                </xsl:for-each>
                <!-- A stored value the list does not know stays as it is. -->
                <xsl:if test="not($options[@value = $value])">
                  <option value="{$value}" selected="selected" data-qm-unlisted="1">
                    <xsl:value-of select="$value"/>
                    <xsl:if test="$kind = 'domain'"> ([$no longer a domain$])</xsl:if>
                  </option>
                </xsl:if>
              </select>
            </xsl:when>
            <xsl:when test="$kind = 'number'">
              <span class="qm-number">
                <input type="text" id="{$id}" value="{Value}" size="10" aria-describedby="{$hint}">
                  <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
                  <xsl:attribute name="inputmode">
                    <xsl:choose>
                      <xsl:when test="$d/@decimal = '1'">decimal</xsl:when>
                      <xsl:otherwise>numeric</xsl:otherwise>
                    </xsl:choose>
                  </xsl:attribute>
                </input>
                <xsl:if test="$d/@unit">
                  <xsl:text> </xsl:text>
                  <span class="qm-unit"><xsl:value-of select="$d/@unit"/></span>
                </xsl:if>
                <xsl:if test="$d/@min">
                  <xsl:text> </xsl:text>
                  <xsl:call-template name="qm-setting-range"><xsl:with-param name="d" select="$d"/></xsl:call-template>
                </xsl:if>
              </span>
            </xsl:when>
            <xsl:otherwise>
              <input id="{$id}" value="{Value}" aria-describedby="{$hint}">
                <xsl:attribute name="type">
                  <xsl:choose>
                    <xsl:when test="$kind = 'password'">password</xsl:when>
                    <xsl:otherwise>text</xsl:otherwise>
                  </xsl:choose>
                </xsl:attribute>
                <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
                <xsl:choose>
                  <xsl:when test="$kind = 'password'"><xsl:attribute name="autocomplete">new-password</xsl:attribute></xsl:when>
                  <xsl:when test="$kind = 'address'"><xsl:attribute name="autocomplete">off</xsl:attribute><xsl:attribute name="spellcheck">false</xsl:attribute></xsl:when>
                </xsl:choose>
              </input>
            </xsl:otherwise>
          </xsl:choose>
          <xsl:call-template name="qm-setting-hint"><xsl:with-param name="d" select="$d"/><xsl:with-param name="id" select="$hint"/></xsl:call-template>
        </div>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- How the field is posted (called first inside the field's element). -->
  <xsl:template name="qm-setting-posted">
    <xsl:param name="post"/>
    <xsl:param name="described"/>
    <xsl:attribute name="name"><xsl:value-of select="Name"/></xsl:attribute>
    <!-- Named by the template test: every setting shown needs a description. -->
    <xsl:if test="not($described)">
      <xsl:attribute name="data-qm-undescribed"><xsl:value-of select="concat(../@type, '/', Name)"/></xsl:attribute>
    </xsl:if>
    <xsl:choose>
      <xsl:when test="$post = 'field'">
        <xsl:attribute name="data-qm-field">1</xsl:attribute>
      </xsl:when>
      <xsl:otherwise>
        <xsl:attribute name="data-section"><xsl:value-of select="../@type"/></xsl:attribute>
        <xsl:attribute name="data-domain"><xsl:value-of select="../@domain"/></xsl:attribute>
        <xsl:attribute name="data-id"><xsl:value-of select="@id"/></xsl:attribute>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The help line and, for administrators, the key. -->
  <xsl:template name="qm-setting-hint">
    <xsl:param name="d"/>
    <xsl:param name="id"/>
    <p class="qm-hint" id="{$id}">
      <xsl:if test="$d/@help">
        <xsl:value-of select="$d/@help"/>
        <xsl:text> </xsl:text>
      </xsl:if>
      <xsl:if test="$d/@list = '1'">
        <span class="qm-list-hint">[$Several values are separated by commas.$]</span>
        <xsl:text> </xsl:text>
      </xsl:if>
      <xsl:if test="$d/@tag = '1' and string(Value) != ''">
        <span class="qm-tag-hint">
          <xsl:text>[$A tagged subject reads:$] “[</xsl:text>
          <xsl:value-of select="Value"/>
          <xsl:text>] [$Subject$]”</xsl:text>
        </span>
        <xsl:text> </xsl:text>
      </xsl:if>
      <xsl:call-template name="qm-setting-key"/>
    </p>
  </xsl:template>
</xsl:stylesheet>
